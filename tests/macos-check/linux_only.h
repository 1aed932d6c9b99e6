// Linux-only calls and constants, refused by the macOS compile check
// (scripts/macos-check puts this file in front of every source it compiles).
//
// Each name is marked as a deprecated macro: a use in our own code is an error
// under -Werror, each with the macOS way in its message, while the system's and
// the libraries' headers (whose warnings the compiler does not show) keep their
// Linux code. A function name becomes a macro that stands for itself, so the
// marking changes nothing else. The check compiles each source as macOS sees
// it, so what __linux__ or __GLIBC__ branches hold is not seen here.
#pragma once

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

// Functions.
#define pipe2 pipe2
#pragma clang deprecated(pipe2, "Linux only; on macOS: pipe, then fcntl F_SETFD FD_CLOEXEC")
#define accept4 accept4
#pragma clang deprecated(accept4, "Linux only; on macOS: accept, then fcntl F_SETFD FD_CLOEXEC")
#define dup3 dup3
#pragma clang deprecated(dup3, "Linux only; on macOS: dup2, then fcntl F_SETFD FD_CLOEXEC")
#define renameat2 renameat2
#pragma clang deprecated(renameat2, "Linux only; on macOS: renamex_np with RENAME_SWAP or RENAME_EXCL")
#define close_range close_range
#pragma clang deprecated(close_range, "Linux only; on macOS: POSIX_SPAWN_CLOEXEC_DEFAULT when starting a child")
#define posix_spawn_file_actions_addclosefrom_np posix_spawn_file_actions_addclosefrom_np
#pragma clang deprecated(posix_spawn_file_actions_addclosefrom_np, "Linux only; on macOS: POSIX_SPAWN_CLOEXEC_DEFAULT")
#define mallopt mallopt
#pragma clang deprecated(mallopt, "Linux only; on macOS: nothing: it is glibc's allocator")
#define malloc_trim malloc_trim
#pragma clang deprecated(malloc_trim, "Linux only; on macOS: nothing: it is glibc's allocator")
#define malloc_usable_size malloc_usable_size
#pragma clang deprecated(malloc_usable_size, "Linux only; on macOS: malloc_size")
#define epoll_create epoll_create
#pragma clang deprecated(epoll_create, "Linux only; on macOS: kqueue")
#define epoll_create1 epoll_create1
#pragma clang deprecated(epoll_create1, "Linux only; on macOS: kqueue")
#define epoll_ctl epoll_ctl
#pragma clang deprecated(epoll_ctl, "Linux only; on macOS: kevent")
#define epoll_wait epoll_wait
#pragma clang deprecated(epoll_wait, "Linux only; on macOS: kevent")
#define eventfd eventfd
#pragma clang deprecated(eventfd, "Linux only; on macOS: a pipe")
#define signalfd signalfd
#pragma clang deprecated(signalfd, "Linux only; on macOS: kqueue EVFILT_SIGNAL")
#define timerfd_create timerfd_create
#pragma clang deprecated(timerfd_create, "Linux only; on macOS: kqueue EVFILT_TIMER")
#define inotify_init inotify_init
#pragma clang deprecated(inotify_init, "Linux only; on macOS: FSEvents or kqueue EVFILT_VNODE")
#define inotify_init1 inotify_init1
#pragma clang deprecated(inotify_init1, "Linux only; on macOS: FSEvents or kqueue EVFILT_VNODE")
#define prctl prctl
#pragma clang deprecated(prctl, "Linux only; on macOS: no counterpart")
#define memfd_create memfd_create
#pragma clang deprecated(memfd_create, "Linux only; on macOS: a temporary file")
#define getrandom getrandom
#pragma clang deprecated(getrandom, "Linux only; on macOS: getentropy")
#define gettid gettid
#pragma clang deprecated(gettid, "Linux only; on macOS: pthread_threadid_np")
#define sendfile sendfile
#pragma clang deprecated(sendfile, "Linux only; on macOS: sendfile, with other arguments")
#define copy_file_range copy_file_range
#pragma clang deprecated(copy_file_range, "Linux only; on macOS: fcopyfile")
#define posix_fallocate posix_fallocate
#pragma clang deprecated(posix_fallocate, "Linux only; on macOS: fcntl F_PREALLOCATE")
#define clock_nanosleep clock_nanosleep
#pragma clang deprecated(clock_nanosleep, "Linux only; on macOS: nanosleep")
#define ppoll ppoll
#pragma clang deprecated(ppoll, "Linux only; on macOS: poll or pselect")
#define sched_setaffinity sched_setaffinity
#pragma clang deprecated(sched_setaffinity, "Linux only; on macOS: no counterpart")
#define sched_getaffinity sched_getaffinity
#pragma clang deprecated(sched_getaffinity, "Linux only; on macOS: sysconf _SC_NPROCESSORS_ONLN")
#define statx statx
#pragma clang deprecated(statx, "Linux only; on macOS: stat")
#define syscall syscall
#pragma clang deprecated(syscall, "Linux numbers; on macOS syscall is unsupported: call the function itself")
#define get_nprocs get_nprocs
#pragma clang deprecated(get_nprocs, "Linux only; on macOS: sysconf _SC_NPROCESSORS_ONLN")
#define secure_getenv secure_getenv
#pragma clang deprecated(secure_getenv, "Linux only; on macOS: getenv, with issetugid")
#define pthread_setname_np pthread_setname_np
#pragma clang deprecated(pthread_setname_np, "Linux only; on macOS: pthread_setname_np with the name only, for the calling thread")

// Constants.
#pragma clang deprecated(SOCK_CLOEXEC, "Linux only; on macOS: socket, then fcntl F_SETFD FD_CLOEXEC")
#pragma clang deprecated(SOCK_NONBLOCK, "Linux only; on macOS: socket, then fcntl F_SETFL O_NONBLOCK")
#pragma clang deprecated(MSG_NOSIGNAL, "Linux only; on macOS: SO_NOSIGPIPE on the socket, or SIGPIPE ignored")
#pragma clang deprecated(MSG_MORE, "Linux only; on macOS: TCP_NOPUSH")
#pragma clang deprecated(TCP_CORK, "Linux only; on macOS: TCP_NOPUSH")
#pragma clang deprecated(TCP_KEEPIDLE, "Linux only; on macOS: TCP_KEEPALIVE")
#pragma clang deprecated(TCP_USER_TIMEOUT, "Linux only; on macOS: TCP_CONNECTIONTIMEOUT or a timer of one's own")
#pragma clang deprecated(TCP_QUICKACK, "Linux only; on macOS: no counterpart")
#pragma clang deprecated(SO_PEERCRED, "Linux only; on macOS: LOCAL_PEERCRED")
#pragma clang deprecated(O_PATH, "Linux only; on macOS: O_RDONLY, or O_SYMLINK for the link itself")
#pragma clang deprecated(O_TMPFILE, "Linux only; on macOS: mkstemp and unlink")
#pragma clang deprecated(O_DIRECT, "Linux only; on macOS: fcntl F_NOCACHE")
#pragma clang deprecated(O_NOATIME, "Linux only; on macOS: no counterpart")
#pragma clang deprecated(RENAME_EXCHANGE, "Linux only; on macOS: renamex_np with RENAME_SWAP")
#pragma clang deprecated(RENAME_NOREPLACE, "Linux only; on macOS: renamex_np with RENAME_EXCL")
#pragma clang deprecated(AT_EMPTY_PATH, "Linux only; on macOS: no counterpart")
#pragma clang deprecated(CLOCK_BOOTTIME, "Linux only; on macOS: CLOCK_MONOTONIC (it counts sleep on macOS)")
#pragma clang deprecated(CLOCK_MONOTONIC_COARSE, "Linux only; on macOS: CLOCK_MONOTONIC_RAW_APPROX")
#pragma clang deprecated(M_MMAP_THRESHOLD, "Linux only; on macOS: nothing: it is glibc's allocator")
#pragma clang deprecated(M_TRIM_THRESHOLD, "Linux only; on macOS: nothing: it is glibc's allocator")

// What Apple's SDK gives the macOS build and the macOS compile check's stand-ins
// (glibc, GNUstep's Foundation and AppKit) lack: the Darwin calls of the code's
// Apple branches, the Security and CoreFoundation calls that judge a
// server's certificate chain, libdispatch, the System Configuration store's
// and IOKit's power notifications, UserNotifications, ServiceManagement, and
// the AppKit and Foundation API newer than GNUstep. Written from Apple's
// documentation (the macOS version in brackets is
// where Apple's documentation says each appeared). Declarations only: nothing
// here is linked or run; scripts/macos-check puts this file in front of every
// source it compiles. A system header, as Apple's SDK headers are.
#pragma once
#pragma clang system_header

#include <stdint.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// dyld(3): the path of the running executable [10.2]. 0 on success; -1 when
// *bufsize is too small, which it then holds the needed size in.
int _NSGetExecutablePath(char* buf, uint32_t* bufsize);

// rename(2): renamex_np [10.12] with its flags.
int renamex_np(const char* from, const char* to, unsigned int flags);
// renameatx_np [10.12]: renamex_np with each name relative to a folder descriptor.
int renameatx_np(int fromfd, const char* from, int tofd, const char* to, unsigned int flags);
#define RENAME_SWAP 0x00000002
#define RENAME_EXCL 0x00000004

// setsockopt(2): no SIGPIPE for writes to this socket once its peer is gone.
#define SO_NOSIGPIPE 0x1022

// posix_spawnattr_setflags(3): only the descriptors named in file actions reach the child.
#define POSIX_SPAWN_CLOEXEC_DEFAULT 0x4000
// posix_spawn_file_actions_addinherit_np(3) [10.7]: this descriptor reaches the
// child as it is, even with POSIX_SPAWN_CLOEXEC_DEFAULT.
int posix_spawn_file_actions_addinherit_np(posix_spawn_file_actions_t* actions, int filedes);

// <mach/machine.h>: processor types, as the architecture preference of a
// spawn names them.
typedef int cpu_type_t;
typedef int cpu_subtype_t;
#define CPU_ARCH_ABI64 0x01000000
#define CPU_TYPE_ANY ((cpu_type_t)-1)
#define CPU_TYPE_X86_64 ((cpu_type_t)(7 | CPU_ARCH_ABI64))
#define CPU_TYPE_ARM64 ((cpu_type_t)(12 | CPU_ARCH_ABI64))
#define CPU_SUBTYPE_ANY ((cpu_subtype_t)-1)
// posix_spawnattr_setarchpref_np(3) [11.0]: the slices of a universal program
// a spawn prefers, in order; CPU_TYPE_ANY last falls back to the system's choice.
int posix_spawnattr_setarchpref_np(posix_spawnattr_t* attr, size_t count, cpu_type_t* pref, cpu_subtype_t* subpref,
                                   size_t* ocount);

// libproc(3) [10.5]: the processes of a user, their descriptors and what a
// socket descriptor is bound to (only the members the code reads).
#define PROC_UID_ONLY 4
#define PROC_PIDLISTFDS 1
#define PROC_PIDFDSOCKETINFO 3
#define PROX_FDTYPE_SOCKET 2
#define SOCKINFO_TCP 2
#define TSI_S_LISTEN 1
#define INI_IPV4 0x1
struct proc_fdinfo {
  int32_t proc_fd;
  uint32_t proc_fdtype;
};
struct in4in6_addr {
  uint32_t i46a_pad32[3];
  struct in_addr i46a_addr4;
};
struct in_sockinfo {
  int insi_fport;
  int insi_lport;
  uint8_t insi_vflag;
  union {
    struct in4in6_addr ina_46;
  } insi_faddr, insi_laddr;
};
struct tcp_sockinfo {
  struct in_sockinfo tcpsi_ini;
  int tcpsi_state;
};
struct socket_info {
  int soi_kind;
  union {
    struct in_sockinfo pri_in;
    struct tcp_sockinfo pri_tcp;
  } soi_proto;
};
struct socket_fdinfo {
  struct socket_info psi;
};
int proc_listpids(uint32_t type, uint32_t typeinfo, void* buffer, int buffersize);
// proc_pidinfo's PROC_PIDTBSDINFO: a process's parent, group and run state
// (<sys/proc_info.h>; SZOMB from <sys/proc.h>).
#define PROC_PIDTBSDINFO 3
#define SZOMB 5
struct proc_bsdinfo {
  uint32_t pbi_flags;
  uint32_t pbi_status;
  uint32_t pbi_xstatus;
  uint32_t pbi_pid;
  uint32_t pbi_ppid;
  uint32_t pbi_pgid;
};
int proc_pidinfo(int pid, int flavor, uint64_t arg, void* buffer, int buffersize);
int proc_pidfdinfo(int pid, int fd, int flavor, void* buffer, int buffersize);

// CoreFoundation: the types and calls a certificate chain is handed to the
// Security framework with, and its verdict read back.
typedef long CFIndex;
typedef unsigned char UInt8;
typedef unsigned char Boolean;
typedef uint32_t CFStringEncoding;
typedef const void* CFTypeRef;
typedef const struct __CFAllocator* CFAllocatorRef;
typedef const struct __CFArray* CFArrayRef;
typedef struct __CFArray* CFMutableArrayRef;
typedef const struct __CFData* CFDataRef;
typedef const struct __CFString* CFStringRef;
typedef struct __CFError* CFErrorRef;
typedef struct {
  CFIndex version;
  const void* (*retain)(CFAllocatorRef allocator, const void* value);
  void (*release)(CFAllocatorRef allocator, const void* value);
  CFStringRef (*copyDescription)(const void* value);
  Boolean (*equal)(const void* value1, const void* value2);
} CFArrayCallBacks;
extern const CFAllocatorRef kCFAllocatorDefault;
extern const CFArrayCallBacks kCFTypeArrayCallBacks;
#define kCFStringEncodingUTF8 ((CFStringEncoding)0x08000100)
CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef allocator, CFIndex capacity, const CFArrayCallBacks* callBacks);
void CFArrayAppendValue(CFMutableArrayRef theArray, const void* value);
CFDataRef CFDataCreate(CFAllocatorRef allocator, const UInt8* bytes, CFIndex length);
CFStringRef CFStringCreateWithBytes(CFAllocatorRef alloc, const UInt8* bytes, CFIndex numBytes,
                                    CFStringEncoding encoding, Boolean isExternalRepresentation);
CFIndex CFStringGetLength(CFStringRef theString);
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize, CFStringEncoding encoding);
CFStringRef CFErrorCopyDescription(CFErrorRef err);
void CFRelease(CFTypeRef cf);

// Security: a server's chain judged by the system's trust evaluation.
typedef int32_t OSStatus;
enum { errSecSuccess = 0 };
typedef struct __SecCertificate* SecCertificateRef;
typedef struct __SecPolicy* SecPolicyRef;
typedef struct __SecTrust* SecTrustRef;
SecCertificateRef SecCertificateCreateWithData(CFAllocatorRef allocator, CFDataRef data);  // [10.6]
SecPolicyRef SecPolicyCreateSSL(Boolean server, CFStringRef hostname);                   // [10.6]
OSStatus SecTrustCreateWithCertificates(CFTypeRef certificates, CFTypeRef policies, SecTrustRef* trust);  // [10.3]
bool SecTrustEvaluateWithError(SecTrustRef trust, CFErrorRef* error);                   // [10.14]

// libdispatch: work for the main queue, now or later [10.6]; a serial queue
// of one's own, a task run on it and waited for, and its release (plain C
// and C++ code holds dispatch objects by hand) [10.6].
typedef struct dispatch_queue_s* dispatch_queue_t;
typedef struct dispatch_queue_attr_s* dispatch_queue_attr_t;
typedef void (*dispatch_function_t)(void*);
typedef uint64_t dispatch_time_t;
#define DISPATCH_TIME_NOW (0ull)
#define NSEC_PER_SEC 1000000000ull
dispatch_queue_t dispatch_get_main_queue(void);
dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta);
dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr);  // null attr: serial
void dispatch_sync_f(dispatch_queue_t queue, void* context, dispatch_function_t work);
void dispatch_release(dispatch_queue_t object);

// CoreFoundation: an immutable array of values, and a string from a C string.
CFArrayRef CFArrayCreate(CFAllocatorRef allocator, const void** values, CFIndex numValues,
                         const CFArrayCallBacks* callBacks);
CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr, CFStringEncoding encoding);

// SystemConfiguration: the dynamic store's notifications of changed keys,
// delivered on a dispatch queue [10.6]. Keys are plain names, patterns POSIX
// regular expressions. SCError() is the last failure of this thread.
typedef const struct __SCDynamicStore* SCDynamicStoreRef;
typedef struct {
  CFIndex version;
  void* info;
  const void* (*retain)(const void* info);
  void (*release)(const void* info);
  CFStringRef (*copyDescription)(const void* info);
} SCDynamicStoreContext;
typedef void (*SCDynamicStoreCallBack)(SCDynamicStoreRef store, CFArrayRef changedKeys, void* info);
SCDynamicStoreRef SCDynamicStoreCreate(CFAllocatorRef allocator, CFStringRef name, SCDynamicStoreCallBack callout,
                                       SCDynamicStoreContext* context);
Boolean SCDynamicStoreSetNotificationKeys(SCDynamicStoreRef store, CFArrayRef keys, CFArrayRef patterns);
Boolean SCDynamicStoreSetDispatchQueue(SCDynamicStoreRef store, dispatch_queue_t queue);  // null queue: stop
int SCError(void);
const char* SCErrorString(int status);

// IOKit: system power notifications for one client [10.0]; its port's
// notices delivered on a dispatch queue [10.6]. Each "can sleep" and "will
// sleep" notice must be answered with IOAllowPowerChange. IOMessage.h's
// values are iokit_common_msg(n): sys_iokit (0xE0000000) | n.
typedef unsigned int mach_port_t;
typedef mach_port_t io_object_t;
typedef io_object_t io_connect_t;
typedef io_object_t io_service_t;
typedef int kern_return_t;
typedef kern_return_t IOReturn;
typedef struct IONotificationPort* IONotificationPortRef;
typedef void (*IOServiceInterestCallback)(void* refcon, io_service_t service, uint32_t messageType,
                                          void* messageArgument);
#define kIOMessageCanSystemSleep 0xE0000270u
#define kIOMessageSystemWillSleep 0xE0000280u
#define kIOMessageSystemWillNotSleep 0xE0000290u
#define kIOMessageSystemHasPoweredOn 0xE0000300u
#define kIOMessageSystemWillPowerOn 0xE0000320u
io_connect_t IORegisterForSystemPower(void* refcon, IONotificationPortRef* thePortRef,
                                      IOServiceInterestCallback callback, io_object_t* notifier);
IOReturn IODeregisterForSystemPower(io_object_t* notifier);
IOReturn IOAllowPowerChange(io_connect_t kernelPort, intptr_t notificationID);
void IONotificationPortSetDispatchQueue(IONotificationPortRef notify, dispatch_queue_t queue);
void IONotificationPortDestroy(IONotificationPortRef notify);
kern_return_t IOServiceClose(io_connect_t connect);
#if defined(__BLOCKS__)
typedef void (^dispatch_block_t)(void);
void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);
void dispatch_after(dispatch_time_t when, dispatch_queue_t queue, dispatch_block_t block);
#endif

#ifdef __cplusplus
}
#endif

#if defined(__OBJC__)
#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>

NS_ASSUME_NONNULL_BEGIN

@interface NSStatusItem (AppleSDK)
@property(readonly, strong, nullable) NSStatusBarButton* button;  // [10.10]
@end

@interface NSImage (AppleSDK)
// SF Symbols [11.0].
+ (nullable NSImage*)imageWithSystemSymbolName:(NSString*)name
                      accessibilityDescription:(nullable NSString*)description;
// Template images [10.5]. Apple declares the property "template" for Objective-C
// only: "template" is a C++ keyword, so Objective-C++ sees just these methods.
- (void)setTemplate:(BOOL)isTemplate;
- (BOOL)isTemplate;
@end

@interface NSTextField (AppleSDK)
@property(copy, nullable) NSString* placeholderString;  // [10.10]
@end

@interface NSAlert (AppleSDK)
@property(strong, nullable) NSView* accessoryView;  // [10.5]
@property(readonly, strong) NSWindow* window;       // GNUstep's answers id
- (void)layout;                                      // [10.5]
@end

@interface NSWindow (AppleSDK)
- (void)setStyleMask:(NSWindowStyleMask)styleMask;  // [10.6]
@end

@interface NSApplication (AppleSDK)
- (BOOL)setActivationPolicy:(NSApplicationActivationPolicy)activationPolicy;  // [10.6]
- (void)activate;                                                            // cooperative activation [14.0]
@end

@interface NSTask (AppleSDK)
@property(nullable, copy) NSURL* executableURL;                            // [10.13]
@property(nullable, copy) void (^terminationHandler)(NSTask*);            // [10.7]
@property(readonly, getter=isRunning) BOOL running;                       // [10.0]
- (BOOL)launchAndReturnError:(NSError* _Nullable* _Nullable)error;        // [10.13]
@end

// UserNotifications [10.14]: this application's own notifications.
typedef NS_OPTIONS(NSUInteger, UNAuthorizationOptions) {
  UNAuthorizationOptionBadge = (1 << 0),
  UNAuthorizationOptionSound = (1 << 1),
  UNAuthorizationOptionAlert = (1 << 2),
};
typedef NS_OPTIONS(NSUInteger, UNNotificationPresentationOptions) {
  UNNotificationPresentationOptionBadge = (1 << 0),
  UNNotificationPresentationOptionSound = (1 << 1),
  UNNotificationPresentationOptionList = (1 << 3),    // [11.0]
  UNNotificationPresentationOptionBanner = (1 << 4),  // [11.0]
};
@class UNNotificationTrigger;
@interface UNNotificationContent : NSObject <NSCopying, NSMutableCopying, NSSecureCoding>
@property(readonly, copy) NSString* title;
@property(readonly, copy) NSString* body;
@end
@interface UNMutableNotificationContent : UNNotificationContent
@property(copy) NSString* title;
@property(copy) NSString* body;
@end
@interface UNNotificationRequest : NSObject <NSCopying, NSSecureCoding>
+ (instancetype)requestWithIdentifier:(NSString*)identifier
                              content:(UNNotificationContent*)content
                              trigger:(nullable UNNotificationTrigger*)trigger;
@end
@interface UNNotification : NSObject <NSCopying, NSSecureCoding>
@end
@interface UNNotificationResponse : NSObject <NSCopying, NSSecureCoding>
@end
@class UNUserNotificationCenter;
@protocol UNUserNotificationCenterDelegate <NSObject>
@optional
- (void)userNotificationCenter:(UNUserNotificationCenter*)center
       willPresentNotification:(UNNotification*)notification
         withCompletionHandler:(void (^)(UNNotificationPresentationOptions options))completionHandler;
- (void)userNotificationCenter:(UNUserNotificationCenter*)center
    didReceiveNotificationResponse:(UNNotificationResponse*)response
             withCompletionHandler:(void (^)(void))completionHandler;
@end
typedef NS_ENUM(NSInteger, UNAuthorizationStatus) {
  UNAuthorizationStatusNotDetermined = 0,
  UNAuthorizationStatusDenied = 1,
  UNAuthorizationStatusAuthorized = 2,
  UNAuthorizationStatusProvisional = 3,  // [10.14]
};
@interface UNNotificationSettings : NSObject <NSCopying, NSSecureCoding>
@property(readonly) UNAuthorizationStatus authorizationStatus;
@end
@interface UNUserNotificationCenter : NSObject
@property(nullable, weak) id<UNUserNotificationCenterDelegate> delegate;
+ (UNUserNotificationCenter*)currentNotificationCenter;
- (void)getNotificationSettingsWithCompletionHandler:(void (^)(UNNotificationSettings* settings))completionHandler;
- (void)requestAuthorizationWithOptions:(UNAuthorizationOptions)options
                      completionHandler:(void (^)(BOOL granted, NSError* _Nullable error))completionHandler;
- (void)addNotificationRequest:(UNNotificationRequest*)request
         withCompletionHandler:(nullable void (^)(NSError* _Nullable error))completionHandler;
@end

@interface NSMenuItem (AppleSDK)
@property(getter=isHidden) BOOL hidden;  // [10.5]
@end

// ServiceManagement [13.0]: login items as System Settings › Login Items show them.
typedef NS_ENUM(NSInteger, SMAppServiceStatus) {
  SMAppServiceStatusNotRegistered = 0,
  SMAppServiceStatusEnabled = 1,
  SMAppServiceStatusRequiresApproval = 2,
  SMAppServiceStatusNotFound = 3,
};
@interface SMAppService : NSObject
+ (SMAppServiceStatus)statusForLegacyURL:(NSURL*)url;  // a LaunchAgents or LaunchDaemons property list
+ (void)openSystemSettingsLoginItems;
@end

@interface NSFileHandle (AppleSDK)
- (BOOL)writeData:(NSData*)data error:(NSError* _Nullable* _Nullable)error;                    // [10.15]
- (nullable NSData*)readDataToEndOfFileAndReturnError:(NSError* _Nullable* _Nullable)error;  // [10.15]
@end

NS_ASSUME_NONNULL_END
#endif

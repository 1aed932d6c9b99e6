// Starting the application again once this process has gone, after an update
// replaced its bundle: a /bin/sh that waits for this process's id to be free
// and only then runs the command that starts the new copy. It never runs it
// while this process lives: on macOS `open` of an application that still runs
// only brings that copy forward (and drops its arguments), and an instance
// guard would end a copy started beside this one. Used by both platforms.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/sys/spawn.hpp"

namespace tvx::app {

// Starts the waiting shell with options (its streams, its session) and does
// not wait for it: it outlives this process. command[0] is a path; the
// command and the id are the script's arguments, never its text. The shell
// polls every 0.1 s for as long as `process` lives. Error: the start's.
Result<pid_t> startRelauncher(pid_t process, const std::vector<std::string>& command, SpawnOptions options);

}  // namespace tvx::app

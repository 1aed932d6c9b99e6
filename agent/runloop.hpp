// The "run" command: single instance, log trim, device record, then the relay
// connection kept up for the life of the process.
#pragma once

namespace tvx {

[[noreturn]] void runAgent();

}  // namespace tvx

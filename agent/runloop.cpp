/*
 * Logs one line, then ends the process with status 1.
 */
#include "agent/runloop.hpp"

#include <cstdlib>

#include "agent/log.hpp"

namespace tvx {

void runAgent() {
  logLine({"run: не поддерживается этой сборкой"});
  std::exit(1);
}

}  // namespace tvx

#include "agent/process_exit.hpp"

#include <cstdio>
#include <cstdlib>

namespace tvx {

void exitProcess(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace tvx

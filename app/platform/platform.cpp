#include "app/platform/platform.hpp"

namespace tvx::app {

std::string_view actionName(Action action) {
  switch (action) {
    case Action::togglePause: return "togglePause";
    case Action::openScreen: return "openScreen";
    case Action::openCabinet: return "openCabinet";
    case Action::openLog: return "openLog";
    case Action::openFolder: return "openFolder";
    case Action::pairDialog: return "pairDialog";
    case Action::toggleLogin: return "toggleLogin";
    case Action::openLoginItems: return "openLoginItems";
    case Action::quitApp: return "quitApp";
  }
  return {};
}

}  // namespace tvx::app

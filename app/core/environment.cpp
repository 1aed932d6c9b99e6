#include "app/core/environment.hpp"

extern char** environ;

namespace tvx::app {

std::vector<std::string> environmentWith(std::string_view name, std::string_view value) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.substr(0, entry.find('=')) != name) out.emplace_back(entry);
  }
  out.push_back(std::string(name) + "=" + std::string(value));
  return out;
}

}  // namespace tvx::app

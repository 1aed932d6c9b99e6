/*
 * Copies the process's environment block into strings and builds changed lists from such copies,
 * leaving the block itself untouched.
 */
#include "common/sys/environment.hpp"

#include <algorithm>
#include <string_view>

extern char** environ;

namespace tvx {

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::vector<std::string> changedEnvironment(const std::vector<std::string>& base, const EnvChanges& changes) {
  std::vector<std::string> out;
  for (const std::string& entry : base) {
    // Without a '=', find gives npos and the whole entry counts as the name.
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (std::ranges::none_of(changes, [&](const EnvChange& c) { return c.first == name; })) out.push_back(entry);
  }
  // Base A=1, B=2 with A set to 3 and B to nullopt gives just A=3.
  for (const auto& [name, value] : changes)
    if (value) out.push_back(name + "=" + *value);
  return out;
}

}  // namespace tvx

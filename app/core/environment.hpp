// This process's environment as a list for a child process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tvx::app {

// Every "NAME=value" entry of this process's environment, with name set to value
// (replacing an entry of that name, or added at the end).
std::vector<std::string> environmentWith(std::string_view name, std::string_view value);

}  // namespace tvx::app

// Environments for child processes: this process's own, with changes.
// Reads the process environment: call it where nothing changes it meanwhile
// (setenv is not thread-safe anyway).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tvx {

// Sets NAME to the value, or removes NAME (nullopt).
using EnvChange = std::pair<std::string, std::optional<std::string>>;
using EnvChanges = std::vector<EnvChange>;

// This process's environment as "NAME=value" entries, in its order.
std::vector<std::string> currentEnvironment();

// base with the changes applied: the entries of every changed name dropped
// where they stand, the values set appended in the order of the changes.
std::vector<std::string> changedEnvironment(const std::vector<std::string>& base, const EnvChanges& changes);

// This process's environment with the changes applied.
inline std::vector<std::string> environmentWith(const EnvChanges& changes) {
  return changedEnvironment(currentEnvironment(), changes);
}

}  // namespace tvx

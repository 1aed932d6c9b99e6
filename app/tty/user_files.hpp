// The terminal stand-in's own files in the user's configuration folder
// ($XDG_CONFIG_HOME or ~/.config, then the bundle identifier): the user defaults
// and the lock that tells one running instance from another.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/sys/fd.hpp"

namespace tvx::app::tty {

std::filesystem::path configFolder(const std::filesystem::path& home, const std::string& bundleID);

// Booleans kept as a JSON object in defaults.json; written whole and atomically.
class UserDefaults {
 public:
  explicit UserDefaults(std::filesystem::path file) : file_(std::move(file)) {}
  bool boolForKey(const std::string& key) const;  // absent or unreadable: false
  void setBool(const std::string& key, bool value) const;

 private:
  std::filesystem::path file_;
};

// instance.lock, locked (flock) by the running instance, which writes its pid into it.
class InstanceLock {
 public:
  explicit InstanceLock(std::filesystem::path file) : file_(std::move(file)) {}
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  // The running instances: this process once it holds the lock, else the holder.
  // Empty when the lock file cannot be opened (no single-instance guarantee then).
  std::vector<pid_t> runningInstances();

 private:
  std::filesystem::path file_;
  UniqueFd held_;  // the lock file while this instance holds its lock
};

// Creates the file's folder when missing, then replaces the file atomically
// (mode 0644). False on failure.
bool saveFile(const std::filesystem::path& file, const std::string& data);

}  // namespace tvx::app::tty

// The assistant's folder: the one place on the Mac whose files the browser may
// read or write for the assistant (uploads, drops, downloads). It is the
// agent's own (0700, a real folder, never a link); a path is admitted only
// when the system resolves it to the folder or to something inside it, so
// ".." and links inside that lead out are refused. Any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/error.hpp"

namespace tvx::guard {

class AssistantFolder {
 public:
  explicit AssistantFolder(std::filesystem::path folder) : folder_(std::move(folder)) {}

  const std::filesystem::path& path() const { return folder_; }

  // Makes the folder (0700, missing parents too) when it is missing, and
  // closes one of this user's that others may enter. Error: the folder is a
  // link, no folder, another user's, or cannot be made.
  Result<> prepare() const;

  // Whether path names the folder or something inside it: an absolute path
  // without "." or ".." parts, whose longest existing beginning the system
  // resolves (every link followed) into the folder. Parts that do not exist
  // yet (a download's new subfolder) are allowed after it. Makes the folder
  // when it is missing. Error: why not, in Russian, for the refusal.
  Result<> admits(std::string_view path) const;

 private:
  std::filesystem::path folder_;
};

}  // namespace tvx::guard

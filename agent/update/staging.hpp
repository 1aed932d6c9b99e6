// The folder beside the bundle where an update attempt unpacks the new one.
// It is made afresh by the attempt and held by descriptor from then on:
// every later step works relative to it, so whoever can write beside the
// bundle may rename it or put another folder at its name without steering
// the attempt. The bundle's parent folder is held too, for the swap. What
// the attempt holds is removed on every way out of it.
#pragma once

#include <filesystem>
#include <string>

#include "agent/update/swap.hpp"
#include "common/sys/fd.hpp"

namespace tvx {

class Staging {
 public:
  // Its usual place is the bundle's path with ".update" appended.
  Staging(const std::filesystem::path& bundle, const SwapOps& ops);
  // Empties the held folder and takes its name away while the name is still
  // the held folder.
  ~Staging();
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  // What earlier attempts left beside the bundle (the usual place, and the
  // places an attempt took when that one was taken), removed by path. A
  // failure is logged with its reason and blocks nothing: create() then
  // takes another place.
  void clear() const;

  // Makes the folder with mode 0700 at the usual place, or, when something
  // is there still (left over, or put there since), at a fresh name beside it,
  // and opens it without following a link. It must be a folder of this
  // user's that no one else may enter.
  Result<> create();

  int fd() const { return held_.get(); }
  int parent() const { return parent_.get(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  void removeHeld();

  std::filesystem::path bundle_;
  std::filesystem::path usual_;
  std::filesystem::path path_;
  const SwapOps& ops_;
  UniqueFd parent_;
  UniqueFd held_;
  Identity id_;
};

}  // namespace tvx

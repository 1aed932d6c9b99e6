/*
 * Classifies a path by its folder names first and its volume's mount flags second.
 */
#include "common/sys/app_place.hpp"

#include <sys/statvfs.h>

namespace tvx {

AppPlace appPlace(const std::filesystem::path& path, bool readOnlyVolume) {
  // Whole components are compared: "/AppTranslocation/x" matches, "/AppTranslocation2/x" does not.
  for (const auto& part : path)
    if (part == "AppTranslocation") return AppPlace::translocated;
  return readOnlyVolume ? AppPlace::readOnlyVolume : AppPlace::lasting;
}

AppPlace appPlace(const std::filesystem::path& path) {
  struct statvfs volume{};
  const bool readOnly = ::statvfs(path.c_str(), &volume) == 0 && (volume.f_flag & ST_RDONLY) != 0;
  return appPlace(path, readOnly);
}

}  // namespace tvx

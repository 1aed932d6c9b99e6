// Whether the application runs from a place that lasts. Gatekeeper runs an
// application opened straight from a download (in the Downloads folder, say)
// from a random read-only copy under an "AppTranslocation" folder, which is
// gone after the application quits (App Translocation, macOS 10.12 and
// later); one on a disk image runs from a read-only volume that is gone once
// it is ejected. A login item, a launch agent or an update aimed at either
// path would fail later.
#pragma once

#include <filesystem>

namespace tvx {

enum class AppPlace {
  lasting,
  translocated,    // a path through an "AppTranslocation" folder
  readOnlyVolume,  // a volume mounted read-only
};

// The place of a program's file (or its bundle). A path that cannot be
// examined counts as lasting. Any thread.
AppPlace appPlace(const std::filesystem::path& path);

// The same, with whether the path's volume is read-only already known.
AppPlace appPlace(const std::filesystem::path& path, bool readOnlyVolume);

}  // namespace tvx

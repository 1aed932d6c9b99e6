// The XML property-list text of a dictionary, for platforms without a system
// property-list writer (the terminal stand-in and the test fake).
#pragma once

#include <string>

#include "app/platform/platform.hpp"

namespace tvx::app {

// A complete XML property list (version 1.0) holding the dictionary in its order.
std::string plistXml(const PlistDict& dict);

}  // namespace tvx::app

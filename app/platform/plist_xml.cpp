#include "app/platform/plist_xml.hpp"

#include "common/text/plist.hpp"

namespace tvx::app {

std::string plistXml(const PlistDict& dict) {
  PlistWriter plist(PlistWriter::Layout::indented);
  for (const auto& [key, value] : dict) {
    plist.key(key);
    if (const auto* s = std::get_if<std::string>(&value)) {
      plist.string(*s);
    } else if (const auto* b = std::get_if<bool>(&value)) {
      plist.boolean(*b);
    } else {
      plist.beginArray();
      for (const auto& item : std::get<std::vector<std::string>>(value)) plist.string(item);
      plist.endArray();
    }
  }
  return plist.finish();
}

}  // namespace tvx::app

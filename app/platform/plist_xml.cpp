#include "app/platform/plist_xml.hpp"

namespace tvx::app {
namespace {

std::string escaped(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string valueXml(const PlistValue& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return "\t<string>" + escaped(*s) + "</string>\n";
  if (const auto* b = std::get_if<bool>(&value)) return *b ? "\t<true/>\n" : "\t<false/>\n";
  std::string out = "\t<array>\n";
  for (const auto& s : std::get<std::vector<std::string>>(value))
    out += "\t\t<string>" + escaped(s) + "</string>\n";
  return out + "\t</array>\n";
}

}  // namespace

std::string plistXml(const PlistDict& dict) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  for (const auto& [key, value] : dict) out += "\t<key>" + escaped(key) + "</key>\n" + valueXml(value);
  return out + "</dict>\n</plist>\n";
}

}  // namespace tvx::app

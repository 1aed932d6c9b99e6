#include "agent/json.hpp"

namespace tvx {

std::string escapeHtmlInJson(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

std::string dumpCompact(const nlohmann::json& value) {
  return escapeHtmlInJson(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string dumpCompact(const nlohmann::ordered_json& value) {
  return escapeHtmlInJson(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace tvx

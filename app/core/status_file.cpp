#include "app/core/status_file.hpp"

#include <limits>

namespace tvx::app {
namespace {

using nlohmann::json;

std::string stringOr(const json& status, const char* key, std::string fallback) {
  const auto it = status.find(key);
  return it != status.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool boolOr(const json& status, const char* key, bool fallback) {
  const auto it = status.find(key);
  return it != status.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

std::int64_t integerOr(const json& status, const char* key, std::int64_t fallback) {
  const auto it = status.find(key);
  if (it == status.end()) return fallback;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(v);
  }
  return it->is_number_integer() ? it->get<std::int64_t>() : fallback;
}

}  // namespace

json parseStatus(std::string_view bytes) {
  // Anything but an object, or no JSON, is a failure.
  json parsed = json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return json::object();
  return parsed;
}

StatusFields statusFields(const json& status) {
  const std::filesystem::path folder = stringOr(status, "folder", "");
  return {stringOr(status, "state", "starting"), boolOr(status, "paused", false), integerOr(status, "sessions", 0),
          folder.is_absolute() ? folder : std::filesystem::path()};
}

}  // namespace tvx::app

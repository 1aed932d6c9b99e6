// status.json as the menu-bar application reads it: the agent's file is
// outside input here, taken as an object or not at all, and three values with
// their fallbacks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tvx::app {

// The file's text as a JSON object; an empty object for anything else.
nlohmann::json parseStatus(std::string_view bytes);

// What the application takes from the status: "state" (else "starting"),
// "paused" (else false), "sessions" (else 0) and "folder" (else empty), each
// only when it has its own type.
struct StatusFields {
  std::string state = "starting";
  bool paused = false;
  std::int64_t sessions = 0;
  std::filesystem::path folder;  // "folder", the assistant's folder, when an absolute path
};
StatusFields statusFields(const nlohmann::json& status);

}  // namespace tvx::app

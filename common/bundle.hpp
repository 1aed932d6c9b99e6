// The application bundle as both programs know it: its folder's name, where
// the agent sits inside it, and the version this build ships as.
#pragma once

#include <string_view>

namespace tvx {

inline constexpr std::string_view agentVersion = "0.4.1";
inline constexpr std::string_view bundleName = "Tavrix Browser.app";
// The agent's executable, relative to the bundle.
inline constexpr std::string_view agentInBundle = "Contents/Resources/agent";

}  // namespace tvx

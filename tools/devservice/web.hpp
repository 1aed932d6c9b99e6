// The local service's web side: the pairing API under the web base URL
// ("/app/api/mac/pair"), a small admin API for codes, pause and unpairing
// ("/admin/..."), and two pages (the service's start page and a demo page).
#pragma once

#include <chrono>
#include <string>

#include "tools/devservice/registry.hpp"
#include "tools/devservice/relay_hub.hpp"
#include "tools/testserver/http_server.hpp"

namespace tvx::devservice {

struct WebSite {
  Registry& registry;
  RelayHub& hub;
  std::string relayUrl;  // handed to every paired agent
  std::chrono::seconds codeLife;

  testserver::CannedReply answer(const testserver::RecordedRequest& request);
};

inline constexpr std::string_view kWebMount = "/app";
inline constexpr std::string_view kDemoPageTitle = "Tavrix: демонстрационная страница";

}  // namespace tvx::devservice

/*
 * Builds the local service out of its parts and hands out their addresses. One Impl holds
 * everything, and its member order does the wiring: the hub attaches to the relay, the site
 * borrows the registry and the hub, and the web server answers each request through the site. The
 * DevService methods forward to these members, some adding a path to the web address.
 */
#include "tools/devservice/service.hpp"

#include "tools/devservice/registry.hpp"
#include "tools/devservice/relay_hub.hpp"
#include "tools/devservice/web.hpp"
#include "tools/testserver/file_server.hpp"
#include "tools/testserver/http_server.hpp"
#include "tools/testserver/relay_server.hpp"

namespace tvx::devservice {

namespace {
// Port 0 stays 0, so each server gets a free port of its own. With 8000 for the web side, the
// relay gets 8001 and the files 8002.
std::uint16_t next(std::uint16_t port, int step) { return port == 0 ? 0 : static_cast<std::uint16_t>(port + step); }
}  // namespace

// Declared in the order of their lives: the registry outlives the relay's io
// thread, the hub and the web side borrow both.
struct DevService::Impl {
  Registry registry;
  testserver::RelayServer relay;
  RelayHub hub;
  WebSite site;
  testserver::HttpServer web;
  std::unique_ptr<testserver::FileServer> files;

  // The lambda reads site through this. Because site is declared before web, it exists before the
  // first request can arrive and is destroyed after the server.
  explicit Impl(const ServiceOptions& o)
      : registry(o.codeLife),
        relay(next(o.port, 1)),
        hub(relay, registry, HubOptions{o.openTimeout}),
        site{registry, hub, relay.url(), o.codeLife},
        web([this](const testserver::RecordedRequest& r) { return site.answer(r); }, o.port) {
    // A long-running service keeps no history of what it was sent.
    relay.recordRequests(false);
    web.recordRequests(false);
    // Without a folder files stays null, which updateBase() reports as an empty string.
    if (o.updates) files = std::make_unique<testserver::FileServer>(*o.updates, "/app/mac", next(o.port, 2));
  }
};

DevService::DevService(ServiceOptions options) : impl_(std::make_unique<Impl>(options)) {}
DevService::~DevService() = default;

std::string DevService::webBase() const { return impl_->web.url() + "/app"; }
std::string DevService::adminUrl() const { return impl_->web.url() + "/admin"; }
std::string DevService::demoPageUrl() const { return impl_->web.url() + "/demo"; }
std::string DevService::relayUrl() const { return impl_->relay.url(); }
std::string DevService::assistantUrl() const { return impl_->hub.assistantUrl(); }
std::string DevService::updateBase() const { return impl_->files ? impl_->files->url() : ""; }
Registry& DevService::registry() { return impl_->registry; }
RelayHub& DevService::hub() { return impl_->hub; }
void DevService::goAway() { impl_->hub.goAway(); }

}  // namespace tvx::devservice

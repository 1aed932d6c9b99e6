// Where sessions wait for the browser: on the network thread, as coroutines,
// without a thread of their own. One worker thread at a time runs
// ensureChrome (which may block for half a minute while a browser starts);
// every session that asked while it ran gets that run's result, so a burst of
// sessions costs one launch, one notification and one thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "agent/timeline.hpp"
#include "common/error.hpp"

namespace tvx::relay {

class Link;

// The gate's state, held by the relay link. Network thread only.
struct BrowserGate {
  struct Waiter;  // a session waiting for the run's result
  bool running = false;
  std::vector<std::shared_ptr<Waiter>> waiting;
};

// The DevTools URL of the agent's browser, started when none answers, or the
// error of ensureChrome (or of a worker thread that could not start). A run
// this call starts marks its probe's steps on steps. Network thread only.
boost::asio::awaitable<Result<std::string>> awaitBrowser(Link& link, std::shared_ptr<Timeline> steps = nullptr);

}  // namespace tvx::relay

// Where sessions wait for the browser: on the network thread, as coroutines,
// without a thread of their own. One worker thread at a time runs
// ensureChrome (which may block for half a minute while a browser starts);
// every session that asked while it ran gets that run's result, so a burst of
// sessions costs one launch, one notification and one thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "common/error.hpp"

namespace tvx::relay {

// The DevTools URL of the agent's browser, started when none answers, or the
// error of ensureChrome (or of a worker thread that could not start). Network
// thread only.
boost::asio::awaitable<Result<std::string>> awaitBrowser();

}  // namespace tvx::relay

// The accept loop of the test servers that run as coroutines on one io thread
// (the test relay, the fake browser): each connection, close-on-exec, is served
// by a coroutine of its own. Beast-heavy: only for the test servers' sources.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tools/testserver/server_socket.hpp"

namespace tvx::testserver {

// Accepts until stopping() (read on the io thread) says so after an accept
// ends: the owner sets it, then closes the acceptor. serve(socket) gives the
// connection's coroutine. The caller keeps the owner alive for the loop.
template <class Stopping, class Serve>
boost::asio::awaitable<void> acceptEach(boost::asio::ip::tcp::acceptor& acceptor, Stopping stopping, Serve serve) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (stopping()) co_return;
    if (ec) continue;
    closeOnExec(socket.native_handle());
    boost::asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), boost::asio::detached);
  }
}

}  // namespace tvx::testserver

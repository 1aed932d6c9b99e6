// The completion token of coroutine steps that take their outcome as a value:
// `co_await op(..., tuple)` gives (error_code, results...) instead of throwing.
// One definition for every source that speaks WebSocket or serves HTTP.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tvx {

inline constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace tvx

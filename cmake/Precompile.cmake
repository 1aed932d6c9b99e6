# Precompiled headers for a quicker first build (TVX_PCH, which the demo
# turns on). The Beast sources each parse Boost.Asio, Beast and nlohmann/json
# before their own code; one precompiled set serves every target that uses
# them, and another, without Boost, the JSON-reading layers below. Test builds
# leave it off: a precompiled header includes its headers in every source and
# would hide a missing #include.

set(tvx_pch_common
  <algorithm> <chrono> <filesystem> <functional> <map> <memory> <mutex>
  <optional> <string> <string_view> <system_error> <thread> <vector>
  <nlohmann/json.hpp>)

target_precompile_headers(tvx_agent_base PRIVATE ${tvx_pch_common})
foreach(target tvx_agent_update tvx_control_message)
  target_precompile_headers(${target} REUSE_FROM tvx_agent_base)
endforeach()

target_precompile_headers(tvx_agent_relay PRIVATE ${tvx_pch_common}
  <boost/asio/as_tuple.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
  <boost/asio/ip/tcp.hpp> <boost/asio/ssl.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/use_awaitable.hpp> <boost/asio/use_future.hpp>
  <boost/beast/core.hpp> <boost/beast/http.hpp> <boost/beast/ssl/ssl_stream.hpp>
  <boost/beast/websocket.hpp> <boost/beast/websocket/ssl.hpp>)
foreach(target tvx_agent_program agent)
  target_precompile_headers(${target} REUSE_FROM tvx_agent_relay)
endforeach()
if(TARGET tvx-devservice)
  foreach(target tvx_servers tvx_devservice tvx-devservice)
    target_precompile_headers(${target} REUSE_FROM tvx_agent_relay)
  endforeach()
endif()

/*
 * Makes blocking loopback requests, each with its own io_context and a fresh connection that
 * closes when the function returns. Each call therefore includes the cost of connecting, and
 * failures come back as false through error codes.
 */
#include "bench/direct_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace bench {
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

bool connectLoopback(tcp::socket& s, unsigned short port) {
  error_code ec;
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) return false;
  // Sends small writes at once instead of holding them back to be merged. A failure here is
  // ignored, as the connection still works.
  s.set_option(tcp::no_delay(true), ec);
  return true;
}

}  // namespace

bool httpGet(unsigned short port, const std::string& path) {
  asio::io_context io;
  tcp::socket s(io);
  if (!connectLoopback(s, port)) return false;
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  error_code ec;
  asio::write(s, asio::buffer(request), ec);
  if (ec) return false;
  char head[16];
  const std::size_t n = asio::read(s, asio::buffer(head), ec);
  // Twelve bytes is the length of "HTTP/1.1 200", but any status code passes. The read's error is
  // not consulted: a short reply shows in n.
  return n >= 12 && std::string(head, 5) == "HTTP/";
}

bool wsCall(unsigned short port, const std::string& path, const std::string& text) {
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  if (!connectLoopback(ws.next_layer(), port)) return false;
  error_code ec;
  ws.handshake("127.0.0.1:" + std::to_string(port), path, ec);
  if (ec) return false;
  ws.text(true);
  ws.write(asio::buffer(text), ec);
  if (ec) return false;
  boost::beast::flat_buffer buf;
  ws.read(buf, ec);
  return !ec;
}

bool wsOpen(unsigned short port, const std::string& path) {
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  if (!connectLoopback(ws.next_layer(), port)) return false;
  error_code ec;
  ws.handshake("127.0.0.1:" + std::to_string(port), path, ec);
  // Returning destroys the stream, which drops the TCP connection without a WebSocket close
  // handshake.
  return !ec;
}

}  // namespace bench

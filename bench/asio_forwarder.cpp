// The tunnel benchmark's second yardstick: byte_forwarder's job (copy bytes
// between two TCP connections, parse nothing) done the way the agent does
// its I/O: one thread running an asio::io_context with the one-thread hint,
// the io_context's own executor type, and per direction a read into a 64 KiB
// buffer followed by a write of all of it. What the agent costs beyond this
// one is its WebSocket work; what this one costs beyond byte_forwarder is
// Asio's way of waiting, reading and writing.
//
//   asio_forwarder TARGET-PORT
//
// Listens on 127.0.0.1 (any free port, printed as "listening PORT"), and for
// every connection it accepts connects to 127.0.0.1:TARGET-PORT. A pair ends
// when either side ends or fails. Runs until killed.
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;
using Acceptor = asio::basic_socket_acceptor<tcp, asio::io_context::executor_type>;
using boost::system::error_code;

namespace {

constexpr std::size_t kBufferBytes = 65536;

struct Pair {
  Socket client, upstream;
  explicit Pair(asio::io_context& io) : client(io.get_executor()), upstream(io.get_executor()) {}
  void end() {
    error_code ignored;
    client.close(ignored);
    upstream.close(ignored);
  }
};

// One direction: reads what has arrived, writes all of it on, again. The
// pair lives while either direction runs.
struct Flow : std::enable_shared_from_this<Flow> {
  std::shared_ptr<Pair> pair;
  Socket& from;
  Socket& to;
  std::unique_ptr<char[]> buf = std::make_unique<char[]>(kBufferBytes);

  Flow(std::shared_ptr<Pair> p, Socket& f, Socket& t) : pair(std::move(p)), from(f), to(t) {}

  void read() {
    from.async_read_some(asio::buffer(buf.get(), kBufferBytes), [self = shared_from_this()](error_code ec, std::size_t n) {
      if (ec) return self->pair->end();
      asio::async_write(self->to, asio::buffer(self->buf.get(), n), [self](error_code wec, std::size_t) {
        if (wec) return self->pair->end();
        self->read();
      });
    });
  }
};

void accept(asio::io_context& io, Acceptor& acceptor, const tcp::endpoint& target) {
  acceptor.async_accept([&io, &acceptor, target](error_code ec, Socket client) {
    if (!ec) {
      auto pair = std::make_shared<Pair>(io);
      pair->client = std::move(client);
      error_code cec;
      pair->upstream.connect(target, cec);
      if (!cec) {
        pair->client.set_option(tcp::no_delay(true), cec);
        pair->upstream.set_option(tcp::no_delay(true), cec);
        std::make_shared<Flow>(pair, pair->client, pair->upstream)->read();
        std::make_shared<Flow>(pair, pair->upstream, pair->client)->read();
      }
    }
    accept(io, acceptor, target);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: asio_forwarder TARGET-PORT\n");
    return 2;
  }
  asio::io_context io(1);
  const tcp::endpoint target(asio::ip::address_v4::loopback(), static_cast<unsigned short>(std::atoi(argv[1])));
  Acceptor acceptor(io.get_executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::printf("listening %u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  accept(io, acceptor, target);
  io.run();
}

// wss relay addresses: TLS verified against the trusted roots and the host
// name, with openssl's own test server as the peer. SSL_CERT_FILE stands in
// for the system's roots (it is read when the first wss connection is made).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "agent/relay/control.hpp"
#include "tests/support/relay_fixture.hpp"
#include "tests/support/process.hpp"
#include "tools/testserver/child_process.hpp"

namespace tvx::test {
namespace {

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class TlsTest : public ::testing::Test {
 protected:
  AgentSandbox sandbox;
  ShortTimings shortTimings{sandbox.process().timings};
  relay::Link link{sandbox.process()};
  TempDir certs;

  void SetUp() override {
    for (const char* name : {"trusted", "stranger"}) {
      auto made = runProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                              "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                              (certs.path() / (std::string(name) + ".key")).string(), "-out",
                              (certs.path() / (std::string(name) + ".pem")).string()});
      ASSERT_EQ(made.status, 0) << "openssl (scripts/setup installs it) cannot make a certificate: " << made.err;
    }
  }

  // Dials wss://host:port/agent against "openssl s_server" presenting cert.
  relay::ControlEnd dialAgainst(const std::string& cert, const std::string& host) {
    const int port = freePort();
    testserver::ChildProcess server(
        {"openssl", "s_server", "-quiet", "-www", "-accept", std::to_string(port), "-cert",
         (certs.path() / (cert + ".pem")).string(), "-key", (certs.path() / (cert + ".key")).string()},
        {}, certs.path() / (cert + "-server.log"));
    EXPECT_TRUE(eventually([&] { return listening(port); }));
    Config record{"tok", "wss://" + host + ":" + std::to_string(port), "Mac"};
    return relay::control(link, record);
  }
};

TEST_F(TlsTest, VerifiesTheChainAndTheHostName) {
  ScopedEnv roots("SSL_CERT_FILE", (certs.path() / "trusted.pem").string());
  {
    auto end = dialAgainst("stranger", "127.0.0.1");
    ASSERT_TRUE(end.error);
    EXPECT_NE(end.error->text.find("certificate verify failed"), std::string::npos) << end.error->text;
  }
  {
    auto end = dialAgainst("trusted", "localhost");
    ASSERT_TRUE(end.error);
    EXPECT_NE(end.error->text.find("certificate verify failed"), std::string::npos) << end.error->text;
  }
  {
    // TLS succeeds; the test server then answers the upgrade with a web page.
    auto end = dialAgainst("trusted", "127.0.0.1");
    ASSERT_TRUE(end.error);
    EXPECT_EQ(end.error->text.find("tls:"), std::string::npos) << end.error->text;
    EXPECT_NE(end.error->text.find("bad handshake"), std::string::npos) << end.error->text;
    EXPECT_FALSE(end.unpaired);
  }
}

}  // namespace
}  // namespace tvx::test

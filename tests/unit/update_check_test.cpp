// The update server's address, text downloads, version comparison and the
// bundle that holds the agent.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <thread>

#include "common/endpoints.hpp"
#include "agent/timings.hpp"
#include "agent/update/check.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/process.hpp"
#include "tools/testserver/child_process.hpp"
#include "tools/testserver/http_server.hpp"

namespace tvx {
namespace {

using test::AgentSandbox;
using test::ScopedEnv;
using test::ScopedSwitch;
using testserver::CannedReply;
using testserver::HttpServer;
using testserver::RecordedRequest;

// One comparison, read as: is candidate newer than current?
struct VersionCase {
  const char* candidate;
  const char* current;
  bool expected;
};

TEST(UpdateNewer, ComparesTheFirstThreeNumbers) {
  // Missing or empty parts count as 0: "0.5" is 0.5.0 and beats 0.4.1, "0.4" equals 0.4.0, and
  // "1.." is 1.0.0. A part that is not a number counts as 0 as well, so "0.4.x" is no newer than
  // 0.4.0.
  const VersionCase cases[] = {
      {"0.4.2", "0.4.1", true},
      {"0.10.0", "0.9.9", true},   // numbers, not text
      {"0.5", "0.4.1", true},
      {"0.4", "0.4.0", false},
      {"0.4.1.7", "0.4.1", false},  // a fourth part is never looked at
      {"0.4.1-beta", "0.4.0", false},  // "1-beta" counts as 0
      {"0.3.9", "0.4.1", false},   // never an older version
      {"", "0.4.1", false},        // an empty VERSION file
      {"  0.4.2\n", " 0.4.1 ", true},
      {"1", "0.9.9", true},
      {"+1.0.0", "0.9.9", true},  // an optional sign
      {"-1.0.0", "0.0.0", false},
      {"0.4.+-2", "0.4.1", false},  // "+-2" is not a number
      {"0.4.x", "0.4.0", false},
      {"1..", "0.9", true},
      {"0.4.1", "0.4.1", false},
      // parts of any length compare as the integers they are
      {"0.4.1000000000000000000000000", "0.4.1", true},
      {"0.4.18446744073709551616", "0.4.18446744073709551615", true},  // 2^64 against 2^64 - 1
      {"0.4.18446744073709551615", "0.4.18446744073709551616", false},
      {"0.4.0000000000000000000000001", "0.4.1", false},  // leading zeros: the same number
      {"-99999999999999999999999.0.0", "-1.0.0", false},
      {"-1.0.0", "-99999999999999999999999.0.0", true},
      {"-0.4.2", "0.4.1", true},  // "-0" is 0
  };
  for (const auto& c : cases)
    EXPECT_EQ(newer(c.candidate, c.current), c.expected) << '"' << c.candidate << "\" against \"" << c.current << '"';
}

TEST(UpdateBase, TakesTheVariableWithoutTrailingSlashesElseTheBuiltInUrl) {
  AgentSandbox sandbox;
  EXPECT_EQ(updateBase(sandbox.process().switches), endpoints::updateBase);
  // These two hold the built-in address itself to https and to its path, which comparing it with
  // the constant would not.
  EXPECT_TRUE(updateBase(sandbox.process().switches).starts_with("https://"));
  EXPECT_TRUE(updateBase(sandbox.process().switches).ends_with("/app/mac"));
  {
    ScopedEnv api("TVX_API", "http://127.0.0.1:9/app");  // the web base does not move it
    EXPECT_EQ(updateBase(sandbox.process().switches), endpoints::updateBase);
  }
  {
    // An empty value counts as not set. Each override lives in its own block, so it is undone
    // before the next one is tried.
    ScopedSwitch base(sandbox.process(), "TVX_UPDATE_BASE", "");
    EXPECT_EQ(updateBase(sandbox.process().switches), endpoints::updateBase);
  }
  {
    ScopedSwitch base(sandbox.process(), "TVX_UPDATE_BASE", "http://127.0.0.1:8080/app/mac///");
    EXPECT_EQ(updateBase(sandbox.process().switches), "http://127.0.0.1:8080/app/mac");
  }
  {
    ScopedSwitch base(sandbox.process(), "TVX_UPDATE_BASE", "http://h/x/ ");  // only "/" is removed
    EXPECT_EQ(updateBase(sandbox.process().switches), "http://h/x/ ");
  }
}

TEST(UpdateBundlePath, IsThreeLevelsAboveTheExecutableWhenThatEndsInApp) {
  // From the first path the three steps up are Resources, Contents and "Tavrix Browser.app".
  // "/Contents/Resources/agent" ends at "/", which is no .app, and "/agent" has no three levels to
  // climb; both give an empty path.
  const std::pair<const char*, const char*> cases[] = {
      {"/Applications/Tavrix Browser.app/Contents/Resources/agent", "/Applications/Tavrix Browser.app"},
      {"/x/Other.app/a/b/agent", "/x/Other.app"},  // the levels between are not looked at
      {"/x/Tavrix Browser.APP/Contents/Resources/agent", ""},  // case-sensitive
      {"/x/build/agent/agent", ""},
      {"/Contents/Resources/agent", ""},
      {"/agent", ""},
  };
  for (const auto& [exe, bundle] : cases) EXPECT_EQ(bundlePathOf(exe).string(), bundle) << exe;
}

TEST(UpdateBundlePath, IsEmptyForAProgramOutsideABundle) {
  AgentSandbox sandbox;
  // The sandbox's executable does not lie in a folder ending in .app, so the answer is empty and
  // not an error.
  EXPECT_TRUE(bundlePath(sandbox.process().settings).empty());
}

class FetchText : public ::testing::Test {
 protected:
  AgentSandbox sandbox;
  // The server looks this up at each request, so a test may replace it after the server has
  // started. It is declared before the server and therefore outlives it.
  std::function<CannedReply(const RecordedRequest&)> reply = [](const RecordedRequest&) {
    return CannedReply{};
  };
  HttpServer server{[this](const RecordedRequest& r) { return reply(r); }};
  // The limit the agent gives a text request.
  std::chrono::milliseconds textLimit() const { return sandbox.process().timings.updateTextTimeout; }
};

TEST_F(FetchText, ReturnsTheTrimmedBody) {
  // White space goes from both ends, the carriage return and the repeated newlines included.
  reply = [](const RecordedRequest&) { return CannedReply{200, "", {}, " \t0.4.2\r\n\n"}; };
  auto text = fetchText(server.url() + "/VERSION", textLimit());
  ASSERT_TRUE(text) << text.error().text;
  EXPECT_EQ(*text, "0.4.2");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_EQ(server.requests()[0].target, "/VERSION");
}

TEST_F(FetchText, AnotherStatusIsTheUrlAndTheStatus) {
  // The body is a fine version each time, so the case shows that the status alone decides and the
  // body is not used.
  for (int status : {404, 500, 403}) {
    reply = [status](const RecordedRequest&) { return CannedReply{status, "", {}, "0.4.2"}; };
    auto text = fetchText(server.url() + "/VERSION", textLimit());
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().text, server.url() + "/VERSION: HTTP " + std::to_string(status));
  }
}

TEST_F(FetchText, ReadsAtMost4096Bytes) {
  // A longer body is cut at 4096 bytes and still counts as a success.
  reply = [](const RecordedRequest&) { return CannedReply{200, "", {}, std::string(10000, '7')}; };
  auto text = fetchText(server.url() + "/VERSION", textLimit());
  ASSERT_TRUE(text) << text.error().text;
  EXPECT_EQ(*text, std::string(4096, '7'));
}

TEST_F(FetchText, FollowsRedirectsButNotForever) {
  // The chain takes three requests: a 302 with a full address, a 301 with only a path, then the
  // answer. Any other path redirects to /loop, and /loop thus to itself.
  reply = [this](const RecordedRequest& r) {
    if (r.target == "/VERSION") return CannedReply{302, "", {{"Location", server.url() + "/v2"}}, ""};
    if (r.target == "/v2") return CannedReply{301, "", {{"Location", "/v3"}}, ""};
    if (r.target == "/v3") return CannedReply{200, "", {}, "0.5.0"};
    return CannedReply{302, "", {{"Location", "/loop"}}, ""};
  };
  auto text = fetchText(server.url() + "/VERSION", textLimit());
  ASSERT_TRUE(text) << text.error().text;
  EXPECT_EQ(*text, "0.5.0");

  auto looped = fetchText(server.url() + "/loop", textLimit());
  ASSERT_FALSE(looped);
  EXPECT_FALSE(looped.error().text.empty());
  // The record covers both fetches: three requests for the chain and at most twelve before the
  // loop is given up.
  EXPECT_LE(server.requests().size(), 3u + 12u);
}

// An https server that answers each path with the file of that name in its
// folder, a whole HTTP response (openssl's test server), trusted through
// SSL_CERT_FILE like the system's roots.
class HttpsFiles {
 public:
  HttpsFiles() {
    auto made = test::runProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                                  "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                                  (dir_.path() / "key.pem").string(), "-out", (dir_.path() / "cert.pem").string()});
    if (made.status != 0) return;
    port_ = freePort();
    server_ = std::make_unique<testserver::ChildProcess>(
        std::vector<std::string>{"/bin/sh", "-c", "cd \"$1\" && exec openssl s_server -quiet -HTTP -accept \"$2\" "
                                 "-cert cert.pem -key key.pem", "sh", dir_.path().string(), std::to_string(port_)},
        testserver::ChildProcess::EnvChanges{}, dir_.path() / "server.log");
    // Waits until the port accepts connections, for about 10 s at most (1000 times 10 ms); ready()
    // tells afterwards whether it did.
    for (int i = 0; i < 1000 && !listening(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  bool ready() const { return server_ && listening(); }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string cert() const { return (dir_.path() / "cert.pem").string(); }
  // The server sends the file's bytes unchanged, so the response must bring its own status line,
  // headers and blank line. Files may be added while it runs.
  void answer(const std::string& name, const std::string& response) const {
    std::ofstream(dir_.path() / name, std::ios::binary) << response;
  }

 private:
  static int freePort() {
    // The probe server picks the port and is gone when the function returns, which leaves the port
    // for openssl to bind.
    HttpServer probe([](const RecordedRequest&) { return CannedReply{}; });
    return probe.port();
  }
  bool listening() const {
    // Only connects and closes again, without a TLS handshake: it tells that something accepts on
    // the port, not that https works.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }
  // Declared before server_, so the folder with the key, the certificate and the log is removed
  // only after the child process object is gone.
  test::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<testserver::ChildProcess> server_;
};

TEST_F(FetchText, NeverFollowsARedirectFromHttpsToHttp) {
  HttpsFiles https;
  if (!https.ready()) GTEST_SKIP() << "openssl cannot serve https here";
  // Without this the self-signed certificate would be rejected and the second fetch would fail for
  // that reason, proving nothing about the redirect.
  ScopedEnv roots("SSL_CERT_FILE", https.cert());
  reply = [](const RecordedRequest&) { return CannedReply{200, "", {}, "9.9.9"}; };
  https.answer("VERSION", "HTTP/1.0 200 ok\r\nContent-Type: text/plain\r\n\r\n0.4.2\n");
  https.answer("to-https", "HTTP/1.0 302 Found\r\nLocation: " + https.url() + "/VERSION\r\n\r\n");
  https.answer("to-http", "HTTP/1.0 302 Found\r\nLocation: " + server.url() + "/VERSION\r\n\r\n");

  // First shows that https and its redirects work here, so that the redirect to http is the only
  // thing left to fail below.
  auto same = fetchText(https.url() + "/to-https", textLimit());
  ASSERT_TRUE(same) << same.error().text;
  EXPECT_EQ(*same, "0.4.2");

  auto downgraded = fetchText(https.url() + "/to-http", textLimit());
  EXPECT_FALSE(downgraded);
  // Not even a request may reach the plain server; discarding its answer afterwards would not be
  // enough.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(FetchText, GivesUpAfterItsTimeLimit) {
  // textLimit() reads the setting at each call, so changing it here is in time for the fetch
  // below.
  sandbox.process().timings.updateTextTimeout = std::chrono::milliseconds(200);
  reply = [](const RecordedRequest&) { return CannedReply{200, "", {}, "0.4.2", std::chrono::seconds(5)}; };
  const auto start = std::chrono::steady_clock::now();
  auto text = fetchText(server.url() + "/VERSION", textLimit());
  EXPECT_FALSE(text);
  // The limit is 0.2 s and the answer would come after 5 s. Four seconds leave room for a slow
  // machine and still tell the two apart.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST_F(FetchText, NoServerIsTheClientsError) {
  auto text = fetchText("http://127.0.0.1:1/VERSION", textLimit());
  ASSERT_FALSE(text);
  EXPECT_FALSE(text.error().text.empty());
  // Text that is no address comes back as an error too, not as an exception.
  auto notUrl = fetchText("not a url/VERSION", textLimit());
  EXPECT_FALSE(notUrl);
}

}  // namespace
}  // namespace tvx

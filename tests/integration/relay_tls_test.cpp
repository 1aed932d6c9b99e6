// wss relay addresses: the server's chain judged by the verifier the dialer
// holds, right after the TLS handshake and before anything is sent, with
// openssl's own test server as the peer. The system's verifier here is
// OpenSSL's chain check; SSL_CERT_FILE stands in for the system's roots (it is
// read when the first wss connection is made).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "agent/relay/control.hpp"
#include "agent/relay/net.hpp"
#include "agent/relay/tls_sessions.hpp"
#include "agent/relay/tls_trust.hpp"
#include "agent/relay/ws.hpp"
#include "tests/support/relay_fixture.hpp"
#include "tests/support/process.hpp"
#include "tools/testserver/child_process.hpp"
#include "tools/testserver/relay_server.hpp"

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

// A certificate authority's or a server's key and certificate, made here
// with the validity and names a case needs.
class Issued {
 public:
  struct Spec {
    std::string name;
    const Issued* issuer = nullptr;  // none: signs itself
    bool authority = false;
    std::string altNames = "IP:127.0.0.1";  // servers only
    long validFrom = -3600, validTo = 86400;  // seconds from now
  };

  explicit Issued(const Spec& spec) : key_(EVP_EC_gen("P-256")), cert_(X509_new()) {
    static long serial = 1;
    X509* x = cert_.get();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    X509_gmtime_adj(X509_getm_notBefore(x), spec.validFrom);
    X509_gmtime_adj(X509_getm_notAfter(x), spec.validTo);
    X509_set_pubkey(x, key_.get());
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(spec.name.c_str()), -1, -1, 0);
    X509* issuer = spec.issuer != nullptr ? spec.issuer->cert_.get() : x;
    X509_set_issuer_name(x, X509_get_subject_name(issuer));
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
    auto add = [&](int nid, const std::string& value) {
      X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
      X509_add_ext(x, e, -1);
      X509_EXTENSION_free(e);
    };
    if (spec.authority) {
      add(NID_basic_constraints, "critical,CA:TRUE");
      add(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      add(NID_basic_constraints, "critical,CA:FALSE");
      add(NID_subject_alt_name, spec.altNames);
      add(NID_ext_key_usage, "serverAuth");
    }
    X509_sign(x, spec.issuer != nullptr ? spec.issuer->key_.get() : key_.get(), EVP_sha256());
  }

  void writePem(const fs::path& cert, const fs::path& key) const {
    FILE* c = std::fopen(cert.c_str(), "w");
    PEM_write_X509(c, cert_.get());
    std::fclose(c);
    FILE* k = std::fopen(key.c_str(), "w");
    PEM_write_PrivateKey(k, key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(k);
  }

  std::string der() const {
    unsigned char* bytes = nullptr;
    const int n = i2d_X509(cert_.get(), &bytes);
    std::string out(reinterpret_cast<char*>(bytes), static_cast<std::size_t>(n));
    OPENSSL_free(bytes);
    return out;
  }

 private:
  struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  struct CertFree {
    void operator()(X509* x) const { X509_free(x); }
  };
  std::unique_ptr<EVP_PKEY, KeyFree> key_;
  std::unique_ptr<X509, CertFree> cert_;
};

// A verifier of the test's: notes what it is asked and on which thread, and
// answers as told, or not before it is let go.
class ScriptedVerifier final : public relay::ChainVerifier {
 public:
  explicit ScriptedVerifier(Result<> answer) : answer_(std::move(answer)) {}

  Result<> verify(const relay::CertChain& chain, const std::string& host) const override {
    std::unique_lock lock(mu_);
    chain_ = chain;
    host_ = host;
    thread_ = std::this_thread::get_id();
    ++calls_;
    asked_.notify_all();
    asked_.wait(lock, [this] { return !held_; });
    return answer_;
  }

  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    held_ = false;
    asked_.notify_all();
  }
  relay::CertChain chain() const {
    std::lock_guard lock(mu_);
    return chain_;
  }
  std::string host() const {
    std::lock_guard lock(mu_);
    return host_;
  }
  std::thread::id thread() const {
    std::lock_guard lock(mu_);
    return thread_;
  }
  int calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  Result<> answer_;
  mutable std::mutex mu_;
  mutable std::condition_variable asked_;
  mutable relay::CertChain chain_;
  mutable std::string host_;
  mutable std::thread::id thread_;
  mutable int calls_ = 0;
  bool held_ = false;
};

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

  // Writes an issued certificate and its key as <name>.pem and <name>.key.
  void put(const std::string& name, const Issued& issued) {
    issued.writePem(certs.path() / (name + ".pem"), certs.path() / (name + ".key"));
  }

  // What the test server received and said during the last dial.
  std::string serverLog() const { return slurp(certs.path() / "server.log"); }

  // Dials wss://host:port/agent against "openssl s_server" presenting cert
  // (and the certificates in chain, when named, after it). web: the server
  // answers a request with a web page; otherwise it writes what it receives
  // into its log and answers nothing.
  relay::ControlEnd dialAgainst(const std::string& cert, const std::string& host, const std::string& chain = "",
                                bool web = true) {
    const int port = freePort();
    std::vector<std::string> argv = {"openssl", "s_server", "-quiet", "-accept", std::to_string(port), "-cert",
                                     (certs.path() / (cert + ".pem")).string(), "-key",
                                     (certs.path() / (cert + ".key")).string()};
    if (web) argv.push_back("-www");
    if (!chain.empty()) {
      argv.push_back("-cert_chain");
      argv.push_back((certs.path() / (chain + ".pem")).string());
    }
    fs::remove(certs.path() / "server.log");
    testserver::ChildProcess server(argv, {}, certs.path() / "server.log");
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

// The system's verifier (OpenSSL's check here) against a small PKI: a root
// that SSL_CERT_FILE trusts, an intermediate the server sends, and the faults
// a relay's certificate can have.
TEST_F(TlsTest, SystemVerifierJudgesChainNameAndDates) {
  const Issued root({.name = "Test Root", .authority = true});
  const Issued middle({.name = "Test Intermediate", .issuer = &root, .authority = true});
  const Issued stranger({.name = "Other Root", .authority = true});
  put("root", root);
  put("middle", middle);
  put("good", Issued({.name = "relay", .issuer = &root}));
  put("named", Issued({.name = "relay", .issuer = &root, .altNames = "DNS:localhost"}));
  put("below", Issued({.name = "relay", .issuer = &middle}));
  put("expired", Issued({.name = "relay", .issuer = &root, .validFrom = -7200, .validTo = -3600}));
  put("early", Issued({.name = "relay", .issuer = &root, .validFrom = 3600, .validTo = 7200}));
  put("foreign", Issued({.name = "relay", .issuer = &stranger}));
  ScopedEnv roots("SSL_CERT_FILE", (certs.path() / "root.pem").string());
  struct Case {
    std::string cert, host, chain;
    std::string why;  // empty: trusted
  };
  const Case cases[] = {
      {"good", "127.0.0.1", "", ""},
      {"named", "localhost", "", ""},
      {"below", "127.0.0.1", "middle", ""},
      {"good", "localhost", "", "hostname mismatch"},
      {"named", "127.0.0.1", "", "IP address mismatch"},
      {"below", "127.0.0.1", "", "unable to get local issuer certificate"},
      {"expired", "127.0.0.1", "", "certificate has expired"},
      {"early", "127.0.0.1", "", "certificate is not yet valid"},
      {"foreign", "127.0.0.1", "", "unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    auto end = dialAgainst(c.cert, c.host, c.chain);
    ASSERT_TRUE(end.error) << c.cert;
    if (c.why.empty()) {
      // TLS succeeds; the test server then answers the upgrade with a web page.
      EXPECT_NE(end.error->text.find("bad handshake"), std::string::npos) << c.cert << ": " << end.error->text;
    } else {
      EXPECT_EQ(end.error->text, "tls: certificate verify failed: " + c.why) << c.cert << " " << c.host;
      EXPECT_EQ(serverLog().find("GET"), std::string::npos) << c.cert;
    }
  }
}

// The dialer's verifier decides, off the network thread, with the relay's
// host name and every certificate the server sent; its no ends the dial
// before the request that carries the token goes out.
TEST_F(TlsTest, TheVerifierDecidesBeforeAnythingIsSent) {
  const Issued root({.name = "Test Root", .authority = true});
  const Issued middle({.name = "Test Intermediate", .issuer = &root, .authority = true});
  const Issued leaf({.name = "relay", .issuer = &middle});
  put("middle", middle);
  put("leaf", leaf);
  std::promise<std::thread::id> network;
  boost::asio::post(net::context(), [&network] { network.set_value(std::this_thread::get_id()); });
  const auto networkThread = network.get_future().get();

  auto no = std::make_shared<ScriptedVerifier>(fail("отозван администратором"));
  link.dialer.trustWith(no);
  auto end = dialAgainst("leaf", "127.0.0.1", "middle", false);
  ASSERT_TRUE(end.error);
  EXPECT_EQ(end.error->text, "tls: certificate verify failed: отозван администратором");
  EXPECT_EQ(no->host(), "127.0.0.1");
  EXPECT_EQ(no->chain(), (relay::CertChain{leaf.der(), middle.der()}));
  EXPECT_NE(no->thread(), networkThread);
  EXPECT_NE(no->thread(), std::this_thread::get_id());
  EXPECT_EQ(serverLog().find("GET"), std::string::npos) << serverLog();

  // The same server and a verifier that says yes: the request goes out (the
  // server answers nothing, so the dial runs into its time limit).
  sandbox.process().timings.handshakeTimeout = 500ms;
  auto yes = std::make_shared<ScriptedVerifier>(Result<>{});
  link.dialer.trustWith(yes);
  end = dialAgainst("leaf", "127.0.0.1", "middle", false);
  ASSERT_TRUE(end.error);
  EXPECT_EQ(yes->calls(), 1);
  EXPECT_NE(serverLog().find("GET /agent"), std::string::npos) << serverLog();
}

// A verifier that does not answer holds the dial no longer than the
// handshake's time limit.
TEST_F(TlsTest, AVerifierThatDoesNotAnswerEndsAtTheTimeLimit) {
  const Issued root({.name = "Test Root", .authority = true});
  put("good", Issued({.name = "relay", .issuer = &root}));
  sandbox.process().timings.handshakeTimeout = 300ms;
  auto slow = std::make_shared<ScriptedVerifier>(Result<>{});
  slow->hold();
  link.dialer.trustWith(slow);
  auto end = dialAgainst("good", "127.0.0.1");
  slow->release();
  ASSERT_TRUE(end.error);
  EXPECT_EQ(end.error->text, "tls: certificate verify failed: no answer within the handshake's time limit");
  EXPECT_EQ(slow->calls(), 1);
  EXPECT_EQ(serverLog().find("GET"), std::string::npos);
}

// A verifier of the test's that asks OpenSSL's check (against SSL_CERT_FILE
// as it is when made) and notes each host it was asked about.
class CountingVerifier final : public relay::ChainVerifier {
 public:
  Result<> verify(const relay::CertChain& chain, const std::string& host) const override {
    {
      std::lock_guard lock(mu_);
      hosts_.push_back(host);
      leaves_.push_back(chain.empty() ? "" : chain.front());
    }
    return inner_->verify(chain, host);
  }
  std::vector<std::string> hosts() const {
    std::lock_guard lock(mu_);
    return hosts_;
  }
  std::string lastLeaf() const {
    std::lock_guard lock(mu_);
    return leaves_.empty() ? "" : leaves_.back();
  }

 private:
  std::shared_ptr<const relay::ChainVerifier> inner_ = relay::openSslVerifier();
  mutable std::mutex mu_;
  mutable std::vector<std::string> hosts_, leaves_;
};

// Resuming the relay's TLS sessions: the control connection's session lets
// the data connections to the same host and port skip the full handshake,
// and nothing else.
class TlsResumption : public TlsTest {
 protected:
  const Issued root{{.name = "Test Root", .authority = true}};
  std::optional<ScopedEnv> roots;
  std::shared_ptr<CountingVerifier> verifier;

  void SetUp() override {
    TlsTest::SetUp();
    put("root", root);
    put("relay", Issued({.name = "relay", .issuer = &root}));  // 127.0.0.1 only
    roots.emplace("SSL_CERT_FILE", (certs.path() / "root.pem").string());
    verifier = std::make_shared<CountingVerifier>();
    link.dialer.trustWith(verifier);
  }

  testserver::RelayServer::Tls tlsOf(const std::string& name) const {
    return {(certs.path() / (name + ".pem")).string(), (certs.path() / (name + ".key")).string()};
  }

  // Dials url with the link's dialer on the network thread.
  Result<std::shared_ptr<relay::WsConn>> dial(const std::string& url) {
    auto conn = boost::asio::co_spawn(net::context(),
                                      relay::WsConn::dial(link.dialer, url, {}, relay::IdleCheck::off),
                                      boost::asio::use_future)
                    .get();
    if (conn) held.push_back(*conn);
    return conn;
  }

  // Ends a connection at once, without a close frame or TLS's own close, as
  // a session whose peer went away ends; on the network thread.
  void endAbruptly(std::shared_ptr<relay::WsConn> conn) {
    std::erase(held, conn);
    boost::asio::post(net::context(), boost::asio::use_future([c = std::move(conn)]() mutable {
                        c->cut();
                        c.reset();
                      }))
        .wait();
  }

  // Connections stay open until the test ends, then end on the network thread.
  std::vector<std::shared_ptr<relay::WsConn>> held;
  void TearDown() override {
    boost::asio::post(net::context(), boost::asio::use_future([conns = std::move(held)]() mutable {
                        for (auto& c : conns) c->cut();
                        conns.clear();
                      }))
        .wait();
  }

  // The first dial makes the session the others may resume, as the
  // control connection does. A TLS 1.3 ticket arrives with the first read,
  // which the upgrade's answer is.
  void dialControl(testserver::RelayServer& relay) {
    auto control = dial(relay.url() + "/agent");
    ASSERT_TRUE(control) << control.error().text;
    EXPECT_FALSE((*control)->resumed());
  }
};

TEST_F(TlsResumption, DataDialsResumeTheControlConnectionsSessionAndAreStillJudged) {
  testserver::RelayServer relay(0, tlsOf("relay"));
  dialControl(relay);
  for (int i = 0; i < 3; ++i) {
    auto data = dial(relay.url() + "/data/s" + std::to_string(i));
    ASSERT_TRUE(data) << data.error().text;
    EXPECT_TRUE((*data)->resumed()) << i;
  }
  EXPECT_EQ(relay.handshakes().full, 1);
  EXPECT_EQ(relay.handshakes().resumed, 3);
  // Each resumed connection's chain went to the verifier for its host too.
  EXPECT_EQ(verifier->hosts(), (std::vector<std::string>(4, "127.0.0.1")));
}

// Sessions end as they do, mostly cut rather than closed: what ended
// uncleanly was a copy, and the session kept goes on being resumed.
TEST_F(TlsResumption, ConnectionsThatEndAbruptlyLeaveTheSessionResumable) {
  testserver::RelayServer relay(0, tlsOf("relay"));
  dialControl(relay);
  for (int i = 0; i < 3; ++i) {
    auto data = dial(relay.url() + "/data/s");
    ASSERT_TRUE(data) << data.error().text;
    EXPECT_TRUE((*data)->resumed()) << i;
    endAbruptly(*data);
  }
  EXPECT_EQ(relay.handshakes().full, 1);
}

// A session is offered to its own host and port only: under another name
// for the same server the dial makes a full handshake and the name is
// judged (the certificate names 127.0.0.1 alone), and another port makes a
// full handshake of its own.
TEST_F(TlsResumption, NeverToAnotherNameOrPort) {
  testserver::RelayServer relay(0, tlsOf("relay")), other(0, tlsOf("relay"));
  dialControl(relay);
  auto byName = dial("wss://localhost:" + std::to_string(relay.port()) + "/data/s");
  ASSERT_FALSE(byName);
  EXPECT_EQ(byName.error().text, "tls: certificate verify failed: hostname mismatch");
  EXPECT_EQ(relay.handshakes().full, 2);
  EXPECT_EQ(relay.handshakes().resumed, 0);

  auto elsewhere = dial(other.url() + "/data/s");
  ASSERT_TRUE(elsewhere) << elsewhere.error().text;
  EXPECT_FALSE((*elsewhere)->resumed());
  EXPECT_EQ(other.handshakes().full, 1);
}

// Whatever keeps the session from being resumed, the dial goes on with a
// full handshake and a full judgement of the chain the server sends now.
TEST_F(TlsResumption, ARefusedExpiredOrReplacedSessionFallsBackToAFullHandshake) {
  const Issued renewed({.name = "relay", .issuer = &root});
  put("renewed", renewed);
  struct Case {
    std::string name;
    std::function<void(testserver::RelayServer&)> before, between;
  };
  const Case cases[] = {
      {"a relay that refuses resumption", {}, [](auto& r) { r.resumeSessions(false); }},
      {"a ticket past its lifetime", [](auto& r) { r.ticketLifetime(1s); }, [](auto&) { std::this_thread::sleep_for(2100ms); }},
      {"a relay with a new certificate", {}, [this](auto& r) { r.presentCertificate(tlsOf("renewed")); }},
  };
  for (const auto& c : cases) {
    testserver::RelayServer relay(0, tlsOf("relay"));
    if (c.before) c.before(relay);
    dialControl(relay);
    c.between(relay);
    auto data = dial(relay.url() + "/data/s");
    ASSERT_TRUE(data) << c.name << ": " << data.error().text;
    EXPECT_FALSE((*data)->resumed()) << c.name;
    EXPECT_EQ(relay.handshakes().full, 2) << c.name;
    EXPECT_EQ(relay.handshakes().resumed, 0) << c.name;
  }
  // The renewed certificate is the one that was judged last.
  EXPECT_EQ(verifier->lastLeaf(), renewed.der());
}

// A relay whose new certificate is not trusted: the full handshake's chain
// is refused, though a session for the place was kept.
TEST_F(TlsResumption, ANewCertificateThatIsNotTrustedIsRefused) {
  const Issued stranger({.name = "Other Root", .authority = true});
  put("foreign", Issued({.name = "relay", .issuer = &stranger}));
  testserver::RelayServer relay(0, tlsOf("relay"));
  dialControl(relay);
  relay.presentCertificate(tlsOf("foreign"));
  auto data = dial(relay.url() + "/data/s");
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().text, "tls: certificate verify failed: unable to get local issuer certificate");
}

// Trust withdrawn after the session began: the resumed connection's chain
// is refused, and the session is dropped, so the next dial is a full one.
TEST_F(TlsResumption, AResumedConnectionWhoseChainIsRefusedEndsAndDropsTheSession) {
  testserver::RelayServer relay(0, tlsOf("relay"));
  dialControl(relay);
  link.dialer.trustWith(std::make_shared<ScriptedVerifier>(fail("отозван администратором")));
  auto refused = dial(relay.url() + "/data/s");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "tls: certificate verify failed: отозван администратором");
  // TLS resumed; the verdict still said no. (The relay counts its side of
  // the handshake on its own thread, which may finish after the refusal.)
  EXPECT_TRUE(eventually([&] { return relay.handshakes().resumed == 1; }, 2s)) << relay.handshakes().full;

  link.dialer.trustWith(verifier);
  auto again = dial(relay.url() + "/data/s");
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_FALSE((*again)->resumed());
  EXPECT_EQ(relay.handshakes().full, 2);
}

// The kept sessions themselves: one per place, never past the shorter of
// the session's timeout and its ticket's hint, and handed out as copies.
TEST(TlsSessions, KeepsOnePerPlaceWithinItsLifetime) {
  std::time_t now = 1'000'000;
  relay::TlsSessions sessions([&now] { return now; });
  // A resumable session with id (its first byte) and timeout.
  auto made = [&](unsigned char id, long timeout) {
    SSL_SESSION* s = SSL_SESSION_new();
    const unsigned char bytes[] = {id, 2, 3, 4};
    SSL_SESSION_set1_id(s, bytes, sizeof bytes);
    SSL_SESSION_set_time(s, now);
    SSL_SESSION_set_timeout(s, timeout);
    return s;
  };
  // The id of what offer() gives (0: nothing), freeing the copy.
  auto offered = [&](const std::string& place) -> int {
    SSL_SESSION* s = sessions.offer(place);
    if (s == nullptr) return 0;
    unsigned int length = 0;
    const unsigned char* id = SSL_SESSION_get_id(s, &length);
    const int first = length > 0 ? id[0] : -1;
    SSL_SESSION_free(s);
    return first;
  };
  auto keep = [&](SSL_SESSION* s) {
    sessions.keep(relay::TlsSessions::place("relay.example", "443"), s);
    SSL_SESSION_free(s);
  };
  const std::string here = relay::TlsSessions::place("relay.example", "443");
  EXPECT_EQ(offered(here), 0);

  keep(made(1, 60));
  EXPECT_EQ(offered(here), 1);
  EXPECT_EQ(offered(relay::TlsSessions::place("relay.example", "8443")), 0);
  EXPECT_EQ(offered(relay::TlsSessions::place("other.example", "443")), 0);

  // A copy spoiled by its connection's unclean end leaves the kept one be.
  SSL_SESSION* copy = sessions.offer(here);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_remove_session(ctx, copy);  // what OpenSSL does to a connection's session ended uncleanly
  EXPECT_EQ(SSL_SESSION_is_resumable(copy), 0);
  SSL_SESSION_free(copy);
  SSL_CTX_free(ctx);
  EXPECT_EQ(offered(here), 1);

  now += 59;
  EXPECT_EQ(offered(here), 1);
  now += 1;
  EXPECT_EQ(offered(here), 0);  // past its lifetime: dropped
  now += 10;
  EXPECT_EQ(offered(here), 0);

  keep(made(2, 60));
  keep(made(3, 60));  // the newer one replaces it
  EXPECT_EQ(offered(here), 3);
  sessions.forget(here);
  EXPECT_EQ(offered(here), 0);

  SSL_SESSION* stale = made(4, 60);
  now += 60;
  keep(stale);  // expired on arrival: not kept
  EXPECT_EQ(offered(here), 0);
  keep(SSL_SESSION_new());  // nothing to resume it by
  EXPECT_EQ(offered(here), 0);
}

}  // namespace
}  // namespace tvx::test

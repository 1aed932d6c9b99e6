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

#include <boost/asio/post.hpp>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "agent/relay/control.hpp"
#include "agent/relay/net.hpp"
#include "agent/relay/tls_trust.hpp"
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

}  // namespace
}  // namespace tvx::test

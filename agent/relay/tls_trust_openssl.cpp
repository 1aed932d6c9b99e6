// OpenSSL's chain check behind the verifier interface; the system's verifier
// outside macOS.
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "agent/relay/tls_trust.hpp"

namespace tvx::relay {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct ChainFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parse(const std::string& der) {
  // d2i_X509 moves bytes past what it has read: a 900-byte certificate in a 904-byte string leaves
  // it 4 short of the end, and the result is null.
  auto bytes = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &bytes, static_cast<long>(der.size())));
  // Trailing bytes would be a second certificate hidden in the first.
  if (cert && bytes != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) cert.reset();
  return cert;
}

// Loads one store at construction and shares it among verify calls, which keep the rest of their
// state local. A store that could not be allocated is reported by verify, not by the constructor.
class OpenSslVerifier final : public ChainVerifier {
 public:
  OpenSslVerifier() : store_(X509_STORE_new()) {
    if (store_ != nullptr) X509_STORE_set_default_paths(store_);
  }
  ~OpenSslVerifier() override { X509_STORE_free(store_); }
  OpenSslVerifier(const OpenSslVerifier&) = delete;
  OpenSslVerifier& operator=(const OpenSslVerifier&) = delete;

  Result<> verify(const CertChain& chain, const std::string& host) const override {
    if (chain.empty()) return fail("no certificate");
    if (store_ == nullptr) return fail("no certificate store");
    X509Ptr leaf = parse(chain.front());
    // These only help build a path to a root; being sent in the chain gives a certificate no
    // trust.
    std::unique_ptr<STACK_OF(X509), ChainFree> rest(sk_X509_new_null());
    if (!leaf || !rest) return fail("unreadable certificate");
    for (std::size_t i = 1; i < chain.size(); ++i) {
      X509Ptr cert = parse(chain[i]);
      // The push stores only the pointer: until it succeeds cert still frees the certificate, and
      // without the release below both would.
      if (!cert || sk_X509_push(rest.get(), cert.get()) == 0) return fail("unreadable certificate");
      cert.release();  // the stack owns it now
    }
    // The context borrows leaf and rest, so it is declared after them and destroyed first.
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store_, leaf.get(), rest.get()) != 1)
      return fail("cannot check the certificate");
    // What libssl checks for a client: a server certificate, for this name.
    X509_STORE_CTX_set_default(ctx.get(), "ssl_server");
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1 &&
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1)
      return fail("cannot check the name " + host);
    const bool trusted = X509_verify_cert(ctx.get()) == 1;
    const int why = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();  // nothing left behind for the next OpenSSL call on this thread
    if (trusted) return {};
    return fail(X509_verify_cert_error_string(why));
  }

 private:
  X509_STORE* store_;
};

}  // namespace

std::shared_ptr<const ChainVerifier> openSslVerifier() { return std::make_shared<OpenSslVerifier>(); }

#if !defined(__APPLE__)
std::shared_ptr<const ChainVerifier> systemVerifier() { return openSslVerifier(); }
#endif

}  // namespace tvx::relay

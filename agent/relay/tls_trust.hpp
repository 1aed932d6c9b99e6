// Who decides whether a wss server's certificate chain is trusted: the
// system's own verifier. On macOS the Security framework's trust evaluation
// (an SSL policy for the server's name), so roots an administrator or a
// managed profile trusts count and certificates the trust settings distrust
// do not, as for the system's libcurl that pairs and updates; elsewhere
// OpenSSL's chain check against its default verify paths.
//
// A connection's chain is judged after the TLS handshake and before anything
// is sent on it (the upgrade request carries the device's token), on a thread
// of its own: the system's check may block while it fetches over the network.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace tvx::relay {

// The certificates a server sent, its own first, each DER-encoded.
using CertChain = std::vector<std::string>;

class ChainVerifier {
 public:
  virtual ~ChainVerifier() = default;

  // Whether chain is trusted now for a TLS server named host (a DNS name or
  // an IP address). Error: why not, in the verifier's own words. Blocks; any
  // thread, several at once.
  virtual Result<> verify(const CertChain& chain, const std::string& host) const = 0;
};

// OpenSSL's own check: the chain up to a root of the default verify paths
// (SSL_CERT_FILE and SSL_CERT_DIR name others), read when it is made; the
// validity dates; the name against the server certificate's subject
// alternative names; the server purpose.
std::shared_ptr<const ChainVerifier> openSslVerifier();

// This system's verifier: the Security framework's on macOS, openSslVerifier
// elsewhere.
std::shared_ptr<const ChainVerifier> systemVerifier();

}  // namespace tvx::relay

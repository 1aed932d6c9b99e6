#include "agent/relay/tls_roots.hpp"

#include <openssl/x509.h>

#if defined(__APPLE__)
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>
#endif

namespace tvx::relay {

void useSystemRoots(SSL_CTX* ctx) {
  SSL_CTX_set_default_verify_paths(ctx);
#if defined(__APPLE__)
  // OpenSSL does not read the keychain: copy the system's anchors into the store.
  CFArrayRef anchors = nullptr;
  if (SecTrustCopyAnchorCertificates(&anchors) != errSecSuccess || anchors == nullptr) return;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (CFIndex i = 0; i < CFArrayGetCount(anchors); ++i) {
    auto cert = static_cast<SecCertificateRef>(const_cast<void*>(CFArrayGetValueAtIndex(anchors, i)));
    CFDataRef der = SecCertificateCopyData(cert);
    if (der == nullptr) continue;
    const unsigned char* bytes = CFDataGetBytePtr(der);
    if (X509* x = d2i_X509(nullptr, &bytes, CFDataGetLength(der))) {
      X509_STORE_add_cert(store, x);  // a duplicate is refused harmlessly
      X509_free(x);
    }
    CFRelease(der);
  }
  CFRelease(anchors);
#endif
}

}  // namespace tvx::relay

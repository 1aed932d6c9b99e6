// The Security framework's trust evaluation behind the verifier interface:
// the system's verifier on macOS. It takes the user's and the administrator's
// trust settings and the managed profiles' roots into account, and may fetch
// missing intermediates or revocation answers over the network (so it blocks).
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <string>
#include <utility>

#include "agent/relay/tls_trust.hpp"

namespace tvx::relay {
namespace {

// Owns one Core Foundation reference (the "Create" and "Copy" rule).
template <class Ref>
class Owned {
 public:
  explicit Owned(Ref ref = nullptr) : ref_(ref) {}
  ~Owned() {
    if (ref_ != nullptr) CFRelease(ref_);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Ref get() const { return ref_; }
  Ref* out() { return &ref_; }  // for a call that creates into it; empty before

 private:
  Ref ref_;
};

std::string utf8(CFStringRef text) {
  if (text == nullptr) return "";
  const CFIndex room = CFStringGetMaximumSizeForEncoding(CFStringGetLength(text), kCFStringEncodingUTF8) + 1;
  std::string out(static_cast<std::size_t>(room), '\0');
  if (!CFStringGetCString(text, out.data(), room, kCFStringEncodingUTF8)) return "";
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

class AppleVerifier final : public ChainVerifier {
 public:
  Result<> verify(const CertChain& chain, const std::string& host) const override {
    if (chain.empty()) return fail("no certificate");
    Owned<CFMutableArrayRef> certs(
        CFArrayCreateMutable(kCFAllocatorDefault, static_cast<CFIndex>(chain.size()), &kCFTypeArrayCallBacks));
    if (certs.get() == nullptr) return fail("out of memory");
    for (const std::string& der : chain) {
      Owned<CFDataRef> data(CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(der.data()),
                                         static_cast<CFIndex>(der.size())));
      if (data.get() == nullptr) return fail("out of memory");
      Owned<SecCertificateRef> cert(SecCertificateCreateWithData(kCFAllocatorDefault, data.get()));
      if (cert.get() == nullptr) return fail("unreadable certificate");
      CFArrayAppendValue(certs.get(), cert.get());  // the array retains it
    }
    Owned<CFStringRef> name(CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(host.data()),
                                                    static_cast<CFIndex>(host.size()), kCFStringEncodingUTF8, false));
    if (name.get() == nullptr) return fail("cannot check the name " + host);
    // A server's chain, for this host name.
    Owned<SecPolicyRef> policy(SecPolicyCreateSSL(true, name.get()));
    Owned<SecTrustRef> trust;
    if (policy.get() == nullptr || SecTrustCreateWithCertificates(certs.get(), policy.get(), trust.out()) != errSecSuccess)
      return fail("cannot check the certificate");
    Owned<CFErrorRef> error;
    if (SecTrustEvaluateWithError(trust.get(), error.out())) return {};
    Owned<CFStringRef> description(error.get() != nullptr ? CFErrorCopyDescription(error.get()) : nullptr);
    std::string why = utf8(description.get());
    return fail(why.empty() ? "not trusted" : std::move(why));
  }
};

}  // namespace

std::shared_ptr<const ChainVerifier> systemVerifier() { return std::make_shared<AppleVerifier>(); }

}  // namespace tvx::relay

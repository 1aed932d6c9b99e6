/*
 * Keeps pairing codes and paired devices in memory behind one mutex. issueCode makes a code, and
 * redeem swaps it for a token and a device, storing only the token's digest as the map key. Later
 * lookups by token hash what they are given and search for that digest, while lookups by id walk
 * the devices. Time comes from the injected clock.
 */
#include "tools/devservice/registry.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "common/text/text.hpp"

namespace tvx::devservice {

namespace {

// No 0/O, 1/I: a code is read off one screen and typed on another.
constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
// With 32 symbols, b % 32 gives each one exactly 8 of the 256 byte values.
static_assert(256 % kAlphabet.size() == 0, "every symbol equally likely");

std::string randomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("no random bytes");
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

}  // namespace

std::string randomHex(std::size_t bytes) { return hexLower(randomBytes(bytes)); }

std::string sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  return hexLower({reinterpret_cast<const char*>(digest), size});
}

Registry::Registry(std::chrono::seconds codeLife, Now now) : codeLife_(codeLife), now_(std::move(now)) {}

void Registry::prune() {
  // A code is remembered for one more lifetime after it expires, so that a
  // late or repeated attempt hears why it failed.
  const auto now = now_();
  // With a 600 s lifetime, a code issued at 0 expires at 600 and is erased once the clock is past
  // 1200. From then on redeem calls it wrong, not expired.
  std::erase_if(codes_, [&](const auto& c) { return c.second.expires + codeLife_ < now; });
}

std::string Registry::issueCode() {
  std::lock_guard lock(mu_);
  prune();
  for (;;) {
    std::string code;
    for (unsigned char b : randomBytes(8)) code += kAlphabet[b % kAlphabet.size()];
    // Draw again on a clash: emplace would keep the old entry, and the caller would get a code
    // that may already be used.
    if (codes_.contains(code)) continue;
    codes_.emplace(code, Code{now_() + codeLife_});
    return code;
  }
}

Result<Paired> Registry::redeem(std::string_view code, std::string_view name) {
  std::lock_guard lock(mu_);
  prune();
  auto it = codes_.find(upper(code));
  if (it == codes_.end()) return fail(std::string(kWrongCode), 403);
  // Tested before expiry, so a used code that has also expired is reported as used.
  if (it->second.used) return fail(std::string(kUsedCode), 409);
  if (it->second.expires <= now_()) return fail(std::string(kExpiredCode), 410);
  it->second.used = true;

  Paired paired;
  paired.token = randomHex(32);
  const std::string digest = sha256Hex(paired.token);
  // The public id is the first 8 hex digits of the digest, so it reveals nothing usable as the
  // token.
  paired.device = Device{digest.substr(0, 8), std::string(name), false};
  byDigest_.emplace(digest, paired.device);
  return paired;
}

std::optional<Device> Registry::deviceByToken(std::string_view token) const {
  if (token.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = byDigest_.find(sha256Hex(token));
  if (it == byDigest_.end()) return std::nullopt;
  return it->second;
}

std::optional<Device> Registry::device(std::string_view id) const {
  std::lock_guard lock(mu_);
  for (const auto& [digest, d] : byDigest_)
    if (d.id == id) return d;
  return std::nullopt;
}

std::vector<Device> Registry::devices() const {
  std::lock_guard lock(mu_);
  std::vector<Device> out;
  for (const auto& [digest, d] : byDigest_) out.push_back(d);
  return out;
}

bool Registry::setPaused(std::string_view id, bool paused) {
  std::lock_guard lock(mu_);
  for (auto& [digest, d] : byDigest_)
    if (d.id == id) return d.paused = paused, true;
  return false;
}

bool Registry::unpair(std::string_view id) {
  std::lock_guard lock(mu_);
  // With the digest gone, deviceByToken finds nothing for the old token.
  return std::erase_if(byDigest_, [&](const auto& e) { return e.second.id == id; }) > 0;
}

}  // namespace tvx::devservice

// The pairing reply: any body gives three texts, and an accepted relay address
// is safe. Inputs whose first byte is 0 are four parts separated by NUL
// bytes (token, relay, error, what follows the JSON); their reply, written as
// the service writes it, must read back as those parts.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/device.hpp"
#include "fuzz/fuzz.hpp"
#include "fuzz/relay_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tvx;
  std::string_view text = fuzz::text(data, size);
  const PairReply reply = parsePairReply(text);
  fuzz::requireSafeRelay(reply.relay);

  if (text.empty() || text.front() != '\0') return 0;
  text.remove_prefix(1);
  std::vector<std::string> parts;
  for (int i = 0; i < 3; ++i) {
    const auto nul = text.find('\0');
    if (nul == std::string_view::npos) return 0;
    parts.emplace_back(text.substr(0, nul));
    text.remove_prefix(nul + 1);
  }
  // Only what JSON can carry: UTF-8 texts; a tail that cannot continue the value.
  nlohmann::json body{{"Token", parts[0]}, {"relay", parts[1]}, {"ERROR", parts[2]}};
  std::string written;
  try {
    written = body.dump() + " " + std::string(text);
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  const PairReply back = parsePairReply(written);
  fuzz::require(back.token == parts[0] && back.relay == parts[1] && back.error == parts[2],
                "a reply does not read back as written");
  return 0;
}

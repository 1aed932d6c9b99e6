// device.json: any text is a record or "повреждены настройки", an accepted
// relay address keeps the token off the network in the clear, and a record
// reads back as it was saved.
#include "agent/device.hpp"
#include "fuzz/fuzz.hpp"
#include "fuzz/relay_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tvx;
  auto cfg = decodeCfg(fuzz::text(data, size));
  if (!cfg) {
    fuzz::require(cfg.error().text == "повреждены настройки", "another error than a damaged record");
    return 0;
  }
  fuzz::require(!cfg->Token.empty(), "a record without a token");
  fuzz::requireSafeRelay(cfg->Relay);
  auto again = decodeCfg(encodeCfg(*cfg));
  fuzz::require(again && again->Token == cfg->Token && again->Relay == cfg->Relay && again->Name == cfg->Name,
                "a saved record reads back otherwise");
  return 0;
}

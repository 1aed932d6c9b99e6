// The relay's control messages: whatever arrives, the decoder returns an
// object or null nested no deeper than its bound, or a short error; a message
// above the size limit is always refused.
#include <algorithm>
#include <string>

#include "agent/relay/control_message.hpp"
#include "fuzz/fuzz.hpp"

namespace {

int depth(const nlohmann::json& value) {
  int deepest = 0;
  if (value.is_structured())
    for (const auto& member : value) deepest = std::max(deepest, depth(member));
  return value.is_structured() ? deepest + 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tvx;
  const auto message = relay::decodeControlMessage(fuzz::text(data, size));
  if (!message) {
    fuzz::require(message.error().text.size() <= 300, "an error text too long for the log");
    return 0;
  }
  fuzz::require(size <= relay::controlMessageLimit, "a message above the limit was decoded");
  fuzz::require(message->is_object() || message->is_null(), "a value other than an object or null");
  fuzz::require(depth(*message) <= relay::controlNestingLimit, "nesting deeper than the bound");
  return 0;
}

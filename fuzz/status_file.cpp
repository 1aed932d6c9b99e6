// The menu-bar application's status.json reader: any text gives an object
// and the three values, each of its own type or its fallback.
#include "app/core/status_file.hpp"
#include "fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tvx::app;
  const nlohmann::json status = parseStatus(tvx::fuzz::text(data, size));
  tvx::fuzz::require(status.is_object(), "the status is not an object");
  const StatusFields fields = statusFields(status);
  const auto state = status.find("state");
  tvx::fuzz::require(state != status.end() && state->is_string() ? fields.state == state->get<std::string>()
                                                                 : fields.state == "starting",
                     "the state is not the file's string or the fallback");
  return 0;
}

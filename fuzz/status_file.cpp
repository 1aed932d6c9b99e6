// The menu-bar application's status.json reader: any text gives an object
// (the file's own when it holds one) and the three values, each of its own
// type or its fallback.
#include "app/core/status_file.hpp"
#include "fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tvx::app;
  using nlohmann::json;
  const std::string_view text = tvx::fuzz::text(data, size);
  const json status = parseStatus(text);
  tvx::fuzz::require(status.is_object(), "the status is not an object");
  const json direct = json::parse(text, nullptr, false);
  tvx::fuzz::require(status == (direct.is_object() ? direct : json::object()), "the status is not the file's object");

  const StatusFields fields = statusFields(status);
  const auto state = status.find("state");
  tvx::fuzz::require(state != status.end() && state->is_string() ? fields.state == state->get<std::string>()
                                                                 : fields.state == "starting",
                     "the state is not the file's string or the fallback");
  const auto paused = status.find("paused");
  tvx::fuzz::require(paused != status.end() && paused->is_boolean() ? fields.paused == paused->get<bool>()
                                                                    : !fields.paused,
                     "paused is not the file's boolean or false");
  const auto sessions = status.find("sessions");
  if (sessions != status.end() && sessions->is_number_integer() && !sessions->is_number_unsigned())
    tvx::fuzz::require(fields.sessions == sessions->get<std::int64_t>(), "sessions is not the file's number");
  else if (sessions != status.end() && sessions->is_number_unsigned())
    tvx::fuzz::require(fields.sessions >= 0, "a count above the largest integer is negative");
  else
    tvx::fuzz::require(fields.sessions == 0, "sessions is not the file's number or 0");
  return 0;
}

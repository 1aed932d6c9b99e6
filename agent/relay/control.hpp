// The control connection to the relay: one connection from dial to end (hello,
// open, paused, resumed, bye; the 25-second "status" report), and the send
// operation the parent channel uses while a connection is up.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "agent/device.hpp"
#include "common/error.hpp"

namespace tvx::relay {

class Link;

struct ControlEnd {
  bool unpaired = false;        // handshake 401, close code 4401 or "bye"
  std::optional<Error> error;   // why it ended; absent only after "bye"
};

// Runs one control connection on the network thread and blocks the caller until
// it ends: by the relay (close frame, "bye", a bad message), by the network, by
// a relay gone silent (timings.linkIdleTimeout), by a check after a network
// change that it failed (link.recheck: a ping unanswered, or a dial not done,
// within timings.recheckDeadline), or by a failure inside the agent, which
// ends it the same orderly way. Never call it from the network thread.
ControlEnd control(Link& link, const Config& record);

// Sends one message (compact JSON, keys in byte order, a final line feed) over
// the connection that published it; waits for the write. Any thread but the
// network thread.
using ControlSend = std::function<Result<>(const nlohmann::json& message)>;

// Where the connection that is up publishes its send operation; held by the
// relay link. Any thread.
class ControlSlot {
 public:
  void publish(std::shared_ptr<const ControlSend> send);
  std::shared_ptr<const ControlSend> current() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const ControlSend> send_;
};

// The current connection's send operation, or null while there is none. Take
// it once per message: a send on a connection that has ended fails.
std::shared_ptr<const ControlSend> controlSend(const Link& link);

// The bytes of one message the agent writes on the control connection.
std::string encodeMessage(const nlohmann::json& message);

}  // namespace tvx::relay

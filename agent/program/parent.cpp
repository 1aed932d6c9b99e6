#include "agent/program/parent.hpp"

#include <unistd.h>

#include <string>
#include <thread>

#include "agent/log.hpp"
#include "agent/relay/control.hpp"
#include "agent/relay/link.hpp"
#include "agent/process_exit.hpp"

namespace tvx {

void obeyParentLine(const relay::Link& link, std::string_view line) {
  if (line == "quit") exitProcess(0);
  if (line != "pause" && line != "resume") return;
  // One snapshot per command; without a connection the command is dropped.
  if (auto send = relay::controlSend(link)) {
    if (auto sent = (*send)({{"op", "set_paused"}, {"paused", line == "pause"}}); !sent)
      logLine({"команда приложения не дошла до сервиса:", sent.error().text});
  }
}

void startParentReader(const relay::Link& link) {
  std::thread([&link] {
    (void)readParentLines(STDIN_FILENO, [&link](std::string_view line) { obeyParentLine(link, line); });
    exitProcess(0);
  }).detach();
}

}  // namespace tvx

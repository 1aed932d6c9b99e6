#include "agent/desktop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "agent/json.hpp"
#include "agent/log.hpp"
#include "agent/settings.hpp"
#include "common/endpoints.hpp"
#include "common/sys/spawn.hpp"
#include "common/text/text.hpp"

namespace tvx {

namespace {

// The button of the pairing prompt that pairs; «Отмена» is its cancel button.
constexpr std::string_view connectButton = "Подключить";

// How long a notice may wait for the application to read its pipe.
constexpr std::chrono::seconds noticeWriteLimit{3};

// Writes the whole line to fd (non-blocking), waiting for room up to the limit.
bool writeLine(int fd, std::string_view line) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + noticeWriteLimit;
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n > 0) {
      line.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    (void)::poll(&p, 1, static_cast<int>(left.count()));
  }
  return true;
}

}  // namespace

Completed osa(const Switches& switches, const std::string& script) {
  if (switches.noDialog) return {"", fail("no dialogs")};
  Completed run = runCapturing({"osascript", "-e", script});
  return {trimSpace(run.output), std::move(run.status)};
}

std::string q(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

bool noticeToApplication(std::string_view text) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  struct stat st{};
  if (::fstat(STDOUT_FILENO, &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
  // The pipe's write end is this process's alone (children get the null
  // device): a reader that stalls must not stall the thread that notifies.
  const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
  if (flags < 0 || ((flags & O_NONBLOCK) == 0 && ::fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK) != 0))
    return false;
  nlohmann::ordered_json line;
  line["notice"] = std::string(text);
  return writeLine(STDOUT_FILENO, dumpCompact(line) + "\n");
}

void notify(const Switches& switches, const std::string& text) {
  logLine({"уведомление:", text});
  if (switches.noDialog) return;
  if (switches.underParent && noticeToApplication(text)) return;
  // Where no notification can be shown, the log line above is all.
  (void)osa(switches, "display notification " + q(text) + " with title " + q(dialogTitle));
}

void alert(const Switches& switches, const std::string& text) {
  // An alert that cannot be shown (no dialogs) has nothing to wait for.
  (void)osa(switches, "display dialog " + q(text) +
      " with title \"Tavrix Браузер\" buttons {\"OK\"} default button 1 with icon note");
}

std::optional<DialogReply> parseDialogReply(std::string_view output) {
  constexpr std::string_view buttonField = "button returned:";
  constexpr std::string_view textField = "text returned:";
  constexpr std::string_view separator = ", ";
  DialogReply reply;
  if (output.starts_with(buttonField)) {
    // The button's title is ours and holds no field name; what follows the
    // text field's name is the user's, whatever it holds.
    output.remove_prefix(buttonField.size());
    const std::string marker = std::string(separator) + std::string(textField);
    const auto at = output.find(marker);
    reply.button = std::string(output.substr(0, at));
    if (at != std::string_view::npos) reply.text = std::string(output.substr(at + marker.size()));
    return reply;
  }
  if (output.starts_with(textField)) {
    output.remove_prefix(textField.size());
    const std::string marker = std::string(separator) + std::string(buttonField);
    const auto at = output.rfind(marker);
    if (at == std::string_view::npos) return std::nullopt;
    reply.text = std::string(output.substr(0, at));
    reply.button = std::string(output.substr(at + marker.size()));
    return reply;
  }
  return std::nullopt;
}

std::string askCode(const Switches& switches) {
  // «Отмена» is the cancel button: choosing it (or pressing Escape) raises
  // "User canceled" and the run fails; without it, osascript would report it
  // as an ordinary button with whatever the field held.
  const Completed r = osa(switches,
      "display dialog \"Введите код подключения из кабинета " + std::string(endpoints::serviceHost) +
      " (раздел «Браузер на Mac»):\" default answer \"\" with title \"Tavrix Браузер\" "
      "buttons {\"Отмена\", \"" + std::string(connectButton) + "\"} default button 2 cancel button 1");
  if (!r.status) return "";
  const std::optional<DialogReply> reply = parseDialogReply(r.output);
  if (!reply || reply->button != connectButton || !reply->text) return "";
  return trimSpace(*reply->text);
}

}  // namespace tvx

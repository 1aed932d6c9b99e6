// tvx-devservice: the Tavrix service played locally on 127.0.0.1 for
// development, the demo and the end-to-end tests. Runs until SIGINT or SIGTERM.
//
//   tvx-devservice [--port N] [--updates DIR] [--info FILE]
//                  [--code-life SECONDS] [--open-timeout SECONDS]
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "agent/log.hpp"
#include "common/sys/files.hpp"
#include "tools/devservice/registry.hpp"
#include "tools/devservice/service.hpp"

namespace fs = std::filesystem;
using namespace tvx;
using namespace tvx::devservice;

namespace {

constexpr const char* kUsage =
    "usage: tvx-devservice [--port N] [--updates DIR] [--info FILE] [--code-life SECONDS] [--open-timeout SECONDS]\n"
    "  --port N          web side on N, relay on N+1, update files on N+2 (default 8770; 0: any free ports)\n"
    "  --updates DIR     serve VERSION, TavrixBrowser.zip.sha256 and TavrixBrowser.zip from DIR\n"
    "  --info FILE       write the addresses and a first pairing code to FILE as JSON once listening\n"
    "  --code-life S     how long a pairing code stays valid (default 600)\n"
    "  --open-timeout S  how long an assistant waits for the agent's data connection (default 60)\n";

// Sets the port used when --port is absent; an explicit --port 0 still overrides it.
ServiceOptions defaults() {
  ServiceOptions o;
  o.port = 8770;
  return o;
}

struct Args {
  ServiceOptions service = defaults();
  std::optional<fs::path> info;
};

// Takes decimal digits only, so a sign, a space or empty text gives nullopt. Nine digits at most
// keep the value within 999999999, which fits a long, so stol cannot throw before max is compared.
std::optional<long> number(const std::string& text, long max) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9) return {};
  const long n = std::stol(text);
  if (n > max) return {};
  return n;
}

// Reads the words as pairs of option and value. A missing value, an unknown option or a bad number
// gives nullopt, which main turns into the usage text and exit code 2. When an option is repeated,
// the last value wins.
std::optional<Args> parse(const std::vector<std::string>& argv) {
  Args a;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& k = argv[i];
    if (i + 1 >= argv.size()) return std::nullopt;
    const std::string& v = argv[++i];
    if (k == "--port") {
      // The relay and the update files use N+1 and N+2, so 65533 is the highest start: its last
      // port is 65535.
      auto n = number(v, 65533);
      if (!n) return std::nullopt;
      a.service.port = static_cast<std::uint16_t>(*n);
    } else if (k == "--updates") {
      // Resolved against the working directory now, so a later change of directory would not move
      // it.
      a.service.updates = fs::absolute(v);
    } else if (k == "--info") {
      a.info = v;
    } else if (k == "--code-life") {
      auto n = number(v, 86400 * 365);
      if (!n) return std::nullopt;
      a.service.codeLife = std::chrono::seconds(*n);
    } else if (k == "--open-timeout") {
      auto n = number(v, 86400);
      if (!n) return std::nullopt;
      a.service.openTimeout = std::chrono::seconds(*n);
    } else {
      return std::nullopt;
    }
  }
  return a;
}

// Written whole, then renamed, so that a reader never sees half of it.
bool writeInfo(const fs::path& file, const nlohmann::json& info) {
  return replaceFile(file, info.dump(2) + "\n", 0644).has_value();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  // Looked for in the first word only: "--port 1 --help" goes to parse and ends with the usage on
  // stderr and exit code 2.
  if (!words.empty() && (words[0] == "--help" || words[0] == "-h")) {
    std::cout << kUsage;
    return 0;
  }
  auto args = parse(words);
  if (!args) {
    std::cerr << kUsage;
    return 2;
  }

  // Every thread inherits the blocked signals; the main thread takes them with sigwait.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<DevService> service;
  try {
    // Must come after the signals are blocked: a thread started before that could take SIGINT with
    // its default action and end the process without the shutdown below.
    service = std::make_unique<DevService>(args->service);
  } catch (const std::exception& e) {
    logLine({"devservice: cannot listen:", e.what()});
    return 1;
  }
  // The same code goes to the log and to the info file, and it can be redeemed only once.
  const std::string code = service->registry().issueCode();
  logLine({"devservice: web", service->webBase(), "(TVX_API)"});
  logLine({"devservice: relay", service->relayUrl()});
  logLine({"devservice: assistant DevTools endpoint", service->assistantUrl()});
  if (!service->updateBase().empty()) logLine({"devservice: update files", service->updateBase(), "(TVX_UPDATE_BASE)"});
  logLine({"devservice: admin", service->adminUrl(), "(POST /admin/code for a new pairing code)"});
  logLine({"devservice: pairing code", code});

  // Written after the service has been built, so a script that waits for the file finds addresses
  // it can use.
  if (args->info) {
    nlohmann::json info = {{"web", service->webBase()},          {"admin", service->adminUrl()},
                           {"demo_page", service->demoPageUrl()}, {"relay", service->relayUrl()},
                           {"assistant", service->assistantUrl()}, {"updates", service->updateBase()},
                           {"code", code},                        {"pid", ::getpid()}};
    if (!writeInfo(*args->info, info)) {
      logLine({"devservice: cannot write", args->info->string()});
      return 1;
    }
  }

  int sig = 0;
  // A stop signal that arrived during start-up is still pending because it was blocked, and is
  // taken here at once.
  sigwait(&stopSignals, &sig);
  logLine({"devservice: stopping on", sig == SIGINT ? "SIGINT" : "SIGTERM"});
  // goAway needs the live service, so it comes before reset destroys it. The info file is removed
  // last.
  service->goAway();
  service.reset();
  if (args->info) {
    std::error_code ec;
    // The error_code overload does not throw, so a file that is already gone leaves the exit code
    // at 0.
    fs::remove(*args->info, ec);
  }
  logLine({"devservice: stopped"});
  return 0;
}

#include "agent/launchd.hpp"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "agent/desktop.hpp"
#include "agent/device.hpp"
#include "agent/log.hpp"
#include "agent/process.hpp"
#include "agent/settings.hpp"
#include "agent/status.hpp"
#include "common/sys/app_place.hpp"
#include "common/sys/files.hpp"
#include "common/sys/spawn.hpp"
#include "common/text/plist.hpp"
#include "common/text/text.hpp"

namespace tvx {
namespace fs = std::filesystem;

namespace {

std::string domain() { return "gui/" + std::to_string(::getuid()); }
std::string serviceTarget() { return domain() + "/" + std::string(jobLabel); }

// launchctl's answer to a print of a label it does not know.
constexpr int noSuchService = 113;
// Its answer to a bootstrap while the label is still taken (EIO).
constexpr int labelBusy = 5;

Completed launchctl(const Timings& timings, std::vector<std::string> args, Collect collect) {
  args.insert(args.begin(), "launchctl");
  return runCapturing(args, collect, {64 * 1024, timings.launchctlTimeout});
}

// "exit status N: <launchctl's first line>", or the run's error alone.
Error launchctlError(const Completed& run) {
  Error error = run.status.error();
  std::string_view out = run.output;
  const std::string first = trimSpace(out.substr(0, out.find('\n')));
  if (!first.empty()) error.text += ": " + escapeControls(first);
  return error;
}

// Waits, within the limit, until launchd no longer lists the label (or
// launchctl cannot tell: the bootstrap's retries then cover the drain).
void waitUntilUnloaded(const Timings& timings) {
  const auto deadline = std::chrono::steady_clock::now() + timings.launchdDrainLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto job = loadedJob(timings);
    if (!job || !*job) return;
    std::this_thread::sleep_for(timings.launchdPoll);
  }
}

// Bootstrap; while launchd still tears down a job just booted out, it answers
// that the label is busy, so that answer is tried again within the limit.
Result<> bootstrap(const Timings& timings, const fs::path& plist, bool afterBootout) {
  const auto deadline = std::chrono::steady_clock::now() + timings.launchdDrainLimit;
  for (;;) {
    const Completed run = launchctl(timings, {"bootstrap", domain(), plist.string()}, Collect::stderrToo);
    if (run.status) return {};
    const bool busy = run.status.error().code == labelBusy;
    if (!afterBootout || !busy || std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(launchctlError(run));
    std::this_thread::sleep_for(timings.launchdPoll);
  }
}

// The text of a "key = value" line of launchctl's description, trimmed.
std::optional<std::string> field(std::string_view line, std::string_view key) {
  const std::string trimmed = trimSpace(line);
  const std::string prefix = std::string(key) + " = ";
  if (!trimmed.starts_with(prefix)) return std::nullopt;
  return trimmed.substr(prefix.size());
}

}  // namespace

fs::path plistPath(const Settings& settings) {
  return (settings.home / "Library/LaunchAgents" / (std::string(jobLabel) + ".plist")).lexically_normal();
}

std::string plistText(const std::string& exePath, const std::string& logPath) {
  PlistWriter plist(PlistWriter::Layout::compact);
  plist.key("Label").string(jobLabel);
  plist.key("ProgramArguments").beginArray().string(exePath).string("run").endArray();
  plist.key("RunAtLoad").boolean(true);
  plist.key("KeepAlive").beginDict().key("SuccessfulExit").boolean(false).endDict();
  plist.key("ProcessType").string("Interactive");
  plist.key("StandardOutPath").string(logPath);
  plist.key("StandardErrorPath").string(logPath);
  return plist.finish();
}

Result<std::string> ownExecutablePath(const Settings& settings) {
  std::string started = settings.argv0;
  if (started.empty()) return fail("не удалось определить путь к программе");
  fs::path path;
  if (started.find('/') == std::string::npos) {
    // Started by name: the shell found it on PATH, so look where it looked.
    path = findOnPath(started);
    if (path.empty()) return fail("не удалось определить путь к программе " + started);
  } else {
    if (started.starts_with("./")) started.erase(0, 2);
    path = fs::path(started).is_absolute() ? fs::path(started) : settings.startDir / started;
  }
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return fail("не удалось определить путь к программе " + path.string() + ": " + ec.message());
  return resolved.string();
}

std::optional<LoadedJob> parseJobDescription(std::string_view printed) {
  // "<target> = {" opens the job; its own fields sit one level in, and blocks
  // ("arguments = {", "environment = {", ...) nest further.
  LoadedJob job;
  bool named = false;
  int depth = 0;
  bool inArguments = false;
  std::size_t start = 0;
  while (start < printed.size()) {
    std::size_t end = printed.find('\n', start);
    if (end == std::string_view::npos) end = printed.size();
    const std::string line = trimSpace(printed.substr(start, end - start));
    start = end + 1;
    if (line == "}") {
      --depth;
      inArguments = false;
      continue;
    }
    if (inArguments) {
      job.arguments.push_back(line);
      continue;
    }
    if (line.ends_with("{")) {
      if (depth == 1 && line == "arguments = {") inArguments = named = true;
      ++depth;
      continue;
    }
    if (depth != 1) continue;
    if (auto program = field(line, "program")) {
      job.program = *program;
      named = true;
    } else if (auto state = field(line, "state")) {
      job.running = *state == "running";
    }
  }
  if (!named) return std::nullopt;
  if (job.program.empty() && !job.arguments.empty()) job.program = job.arguments.front();
  return job;
}

Result<std::optional<LoadedJob>> loadedJob(const Timings& timings) {
  const Completed run = launchctl(timings, {"print", serviceTarget()}, Collect::stdoutOnly);
  if (!run.status) {
    if (run.status.error().code == noSuchService) return std::optional<LoadedJob>{};
    return std::unexpected(run.status.error());
  }
  auto job = parseJobDescription(run.output);
  if (!job) return fail("launchctl print: задание " + std::string(jobLabel) + " не распознано");
  return job;
}

std::optional<std::vector<std::string>> plistProgramArguments(std::string_view text) {
  // Both the agent's layout and Apple's indented one: white space that only
  // separates two elements goes first.
  std::string joined;
  joined.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    joined += text[i];
    if (text[i] != '>') continue;
    std::size_t next = i + 1;
    while (next < text.size() && std::string_view(" \t\r\n").find(text[next]) != std::string_view::npos) ++next;
    if (next < text.size() && text[next] == '<') i = next - 1;
  }
  constexpr std::string_view key = "<key>ProgramArguments</key><array>";
  constexpr std::string_view open = "<string>", close = "</string>";
  auto at = joined.find(key);
  if (at == std::string::npos) return std::nullopt;
  at += key.size();
  std::vector<std::string> args;
  while (std::string_view(joined).substr(at).starts_with(open)) {
    const auto end = joined.find(close, at + open.size());
    if (end == std::string::npos) return std::nullopt;
    args.push_back(xmlUnescape(std::string_view(joined).substr(at + open.size(), end - at - open.size())));
    at = end + close.size();
  }
  if (!std::string_view(joined).substr(at).starts_with("</array>")) return std::nullopt;
  return args;
}

Result<> installAgent(const AgentProcess& process) {
  const Settings& settings = process.settings;
  const Timings& timings = process.timings;
  auto exe = ownExecutablePath(settings);
  if (!exe) return std::unexpected(exe.error());
  // launchd would start a program that is gone by the next login.
  if (appPlace(*exe) != AppPlace::lasting)
    return fail("программа открыта из временной папки (" + *exe +
                "): перенесите Tavrix Browser в папку «Программы» и откройте его оттуда");
  const fs::path plist = plistPath(settings);
  const std::string log = settings.supportFile("agent.log").string();
  // XML cannot carry control characters: launchd would get another path or none.
  for (const std::string& path : {*exe, log})
    if (!plainText(path)) return fail("путь с управляющими символами не записать для launchd: " + quoteText(path));

  // The label may belong to the application's login item, and its job may be
  // the running application itself: a bootout would end it.
  const auto loaded = loadedJob(timings);
  if (loaded && *loaded && !(*loaded)->runsAgent()) {
    logLine({"автозапуск: при входе запускается приложение Tavrix Browser — оно и запускает агента"});
    return {};
  }

  const std::string text = plistText(*exe, log);
  makeFolders(plist.parent_path(), 0755);
  if (auto written = writeFile(plist, text, 0644); !written) return written;
  // Replaces a loaded agent job; launchd lets go of the label only some time
  // after the bootout has returned.
  const bool replacing = loaded && *loaded;
  if (replacing) {
    (void)launchctl(timings, {"bootout", serviceTarget()}, Collect::stderrToo);
    waitUntilUnloaded(timings);
  }
  auto bootstrapped = bootstrap(timings, plist, replacing);
  if (!bootstrapped && bootstrapped.error().code == labelBusy) {
    // "Busy" with nothing under the label: the system refuses it. launchctl
    // says no more than EIO; this is what the user can do about it.
    const auto now = loadedJob(timings);
    if (now && !*now) return fail(std::string(switchedOffInSettings), jobSwitchedOff);
  }
  return bootstrapped;
}

void uninstallAgent(const AgentProcess& process) {
  const fs::path plist = plistPath(process.settings);
  // The application's login item under the same name stays: it is the
  // application's to keep or remove.
  const auto args = plistProgramArguments(readFile(plist).value_or(""));
  std::error_code ec;
  if (!args || args->empty() || args->back() == "run") fs::remove(plist, ec);

  const auto loaded = loadedJob(process.timings);
  if (!loaded || !*loaded || !(*loaded)->runsAgent()) return;
  // Not waited for, and out of this process's group: when this process is the
  // job, the bootout ends it, and launchd then ends its whole process group.
  SpawnOptions options;
  options.newSession = true;
  if (auto pid = spawnProcess({"launchctl", "bootout", serviceTarget()}, options)) reapInBackground(*pid);
}

bool switchOffAgent(const AgentProcess& process) {
  const auto loaded = loadedJob(process.timings);
  const bool launchdRunsIt = loaded && *loaded && (*loaded)->runsAgent() && (*loaded)->running;
  uninstallAgent(process);
  return launchdRunsIt || !running(process.settings.supportDir);
}

void appOpen(const AgentProcess& process) {
  const Settings& settings = process.settings;
  const Switches& switches = process.switches;
  if (!loadCfg(settings)) {
    const std::string code = askCode(switches);
    if (code.empty()) return;
    if (auto paired = pair(process, code); !paired) {
      alert(switches, "Не получилось подключить: " + paired.error().text);
      return;
    }
    if (auto installed = installAgent(process); !installed) {
      alert(switches, "Подключено, но не удалось включить автозапуск: " + installed.error().text);
      return;
    }
    alert(switches,
        "Готово! Mac подключён к вашему ассистенту Tavrix.\n\nКогда ассистенту понадобится браузер, "
        "откроется отдельное окно Chrome — в нём всё видно. Войдите в нём в нужные сайты (почта, Etsy, "
        "соцсети), чтобы ассистент мог там работать.");
    return;
  }
  if (running(settings.supportDir)) {
    const Completed answer = osa(switches,
        "display dialog \"Tavrix Браузер работает: ассистент может пользоваться Chrome на этом Mac.\" "
        "with title \"Tavrix Браузер\" buttons {\"Выключить на этом Mac\", \"Открыть кабинет\", \"OK\"} "
        "default button 3");
    if (answer.output.find("Открыть кабинет") != std::string::npos) {
      (void)runWaiting({"open", settings.apiBase + "/#mac"});
    } else if (answer.output.find("Выключить") != std::string::npos) {
      if (switchOffAgent(process))
        notify(switches, "Выключено. Чтобы включить снова — откройте приложение ещё раз.");
      else
        alert(switches, std::string(switchOffInMenu));
    }
    return;
  }
  // Started either way: launchctl says why not in its own log, and the next
  // opening of the application installs it again. Except when the user has
  // switched it off in System Settings: then nothing starts until they switch
  // it on there, and "started" would be untrue.
  if (auto installed = installAgent(process); !installed && installed.error().code == jobSwitchedOff) {
    alert(switches, installed.error().text);
    return;
  }
  notify(switches, "Tavrix Браузер запущен");
}

}  // namespace tvx

#include "agent/launchd.hpp"

#include <unistd.h>

#include "agent/desktop.hpp"
#include "agent/device.hpp"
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

Result<> installAgent(const Settings& settings) {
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
  const std::string text = plistText(*exe, log);
  makeFolders(plist.parent_path(), 0755);
  if (auto written = writeFile(plist, text, 0644); !written) return written;
  (void)runWaiting({"launchctl", "bootout", serviceTarget()});
  return runWaiting({"launchctl", "bootstrap", domain(), plist.string()});
}

void uninstallAgent(const Settings& settings) {
  std::error_code ec;
  fs::remove(plistPath(settings), ec);
  startUnwaited({"launchctl", "bootout", serviceTarget()});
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
    if (auto installed = installAgent(settings); !installed) {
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
      uninstallAgent(settings);
      notify(switches, "Выключено. Чтобы включить снова — откройте приложение ещё раз.");
    }
    return;
  }
  // Started either way: launchctl says why not in its own log, and the next
  // opening of the application installs it again.
  (void)installAgent(settings);
  notify(switches, "Tavrix Браузер запущен");
}

}  // namespace tvx

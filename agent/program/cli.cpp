#include "agent/program/cli.hpp"

#include <csignal>
#include <filesystem>
#include <iostream>

#include "agent/device.hpp"
#include "agent/launchd.hpp"
#include "agent/program/runloop.hpp"
#include "agent/relay/browser_close.hpp"
#include "agent/settings.hpp"
#include "common/text/text.hpp"
#include "agent/update/update.hpp"

namespace tvx {
namespace {

int pairCommand(const AgentProcess& process, const std::vector<std::string>& args, std::ostream& out) {
  if (args.size() < 2) {
    out << "использование: pair КОД\n";
    return 2;
  }
  if (auto paired = pair(process, trimSpace(args[1])); !paired) {
    // The server's own words: escaped as the log escapes them, so they cannot
    // drive the terminal (colours, the clipboard, a line that looks like ours).
    out << "Не получилось подключить: " << escapeControls(paired.error().text) << "\n";
    return 1;
  }
  if (args.size() > 2 && args[2] == "--no-launchd") {
    out << "Готово: Mac подключён к вашему ассистенту Tavrix.\n";
    return 0;
  }
  if (auto installed = installAgent(process); !installed) {
    out << "Подключено, но автозапуск не включился: " << escapeControls(installed.error().text) << "\n";
    return 1;
  }
  out << "Готово: Mac подключён к вашему ассистенту Tavrix. Приложение работает в фоне и "
         "запускается само при входе в систему.\n"
         "Когда ассистенту понадобится браузер, откроется отдельное окно Chrome. Войдите в нём в "
         "нужные сайты.\n";
  return 0;
}

int uninstallCommand(AgentProcess& process, std::ostream& out) {
  // Its DevTools port closes with the agent.
  relay::closeBrowser(process);
  uninstallAgent(process);
  std::error_code ec;
  std::filesystem::remove(process.settings.cfgPath, ec);
  out << "Удалены настройки и автозапуск. Профиль Chrome остался в " << process.settings.profileDir.string()
      << "\n";
  return 0;
}

int selfupdateCommand(const AgentProcess& process, std::ostream& out) {
  UpdateThrottle throttle(process);
  const UpdateOutcome outcome = maybeUpdate(process, throttle, true);
  out << "обновлено: " << (outcome.value_or(false) ? "true" : "false")
      << " ошибка: " << (outcome ? "<nil>" : escapeControls(outcome.error().text)) << "\n";
  return outcome ? 0 : 1;
}

}  // namespace

int dispatch(AgentProcess& process, const std::vector<std::string>& args, std::ostream& out) {
  const std::string command = args.empty() ? "app" : args[0];
  if (command == "run") runAgent(process);
  if (command == "pair") return pairCommand(process, args, out);
  if (command == "stop") {
    if (!switchOffAgent(process)) {
      out << switchOffInMenu << "\n";
      return 1;
    }
    out << "Выключено.\n";
    return 0;
  }
  if (command == "version") {
    out << agentVersion << "\n";
    return 0;
  }
  if (command == "uninstall") return uninstallCommand(process, out);
  if (command == "selfupdate") return selfupdateCommand(process, out);
  appOpen(process);
  return 0;
}

int agentMain(AgentProcess& process, int argc, char** argv) {
  // A write to a relay, browser or pipe whose other end has gone fails with
  // EPIPE and is handled where it happens; the signal would end the agent. The
  // children started later get the default handling back (spawn.cpp).
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int status = dispatch(process, args, std::cout);
  std::cout.flush();
  return status;
}

}  // namespace tvx

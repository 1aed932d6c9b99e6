// The status display: status.json, device.json, the login file and the agent's
// presence turned into the status item's icon, the menu's status lines and the
// pause, pairing and start-at-login items; and the pause toggle.
#include <fstream>
#include <sstream>

#include "common/endpoints.hpp"
#include "app/core/app.hpp"
#include "app/core/status_file.hpp"

namespace tvx::app {
namespace {

using nlohmann::json;

struct Row {
  const char* symbol;
  const char* tip;
  std::string status;
  const char* detail;
};

// The first row whose condition holds, for the effective state.
Row displayRow(const std::string& state, bool paused, std::int64_t sessions) {
  if (state == "unpaired")
    return {"questionmark.circle", "Tavrix: Mac не подключён", "○ Mac не подключён к ассистенту",
            "Нажмите «Подключить…» и введите код из кабинета"};
  if (state == "online" && paused)
    return {"pause.circle", "Tavrix: пауза", "⏸ Пауза — браузер закрыт для ассистента",
            "Снимите паузу, чтобы вернуть доступ"};
  if (state == "online" && sessions > 0)
    return {"globe.americas.fill", "Tavrix: ассистент работает в браузере",
            "● Ассистент сейчас работает в браузере", "Всё видно в отдельном окне Chrome"};
  if (state == "online")
    return {"globe", "Tavrix: на связи", "● На связи — ассистент может открыть браузер",
            "Окно Chrome откроется, когда понадобится"};
  if (state == "offline")
    return {"network.slash", "Tavrix: нет связи", "○ Нет связи с " + std::string(endpoints::serviceHost),
            "Проверьте интернет — переподключусь сам"};
  return {"network", "Tavrix: подключаюсь", "… Подключаюсь", ""};
}

}  // namespace

json App::readStatus() const {
  std::ifstream in(paths_.statusURL, std::ios::binary);
  if (!in) return json::object();
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return json::object();
  return parseStatus(bytes.str());
}

void App::setIcon(const std::string& symbol, const std::string& tip) {
  std::shared_ptr<Image> image = platform_.systemSymbol(symbol, tip);
  StatusButton* button = item_ ? item_->button() : nullptr;
  if (button == nullptr) return;
  if (image) {
    image->setTemplate(true);
    button->setImage(std::move(image));
    button->setTitle("");
  } else {
    // The previous image, if any, stays beside the text.
    button->setTitle("TVX");
  }
  button->setToolTip(tip);
}

void App::refresh() {
  const bool paired = fileExists(paths_.cfgURL);
  const StatusFields fields = statusFields(readStatus());
  const std::string& state = fields.state;
  const bool paused = fields.paused;
  const std::int64_t sessions = fields.sessions;
  const bool agentPresent = agent_ != nullptr;
  // Without an agent nothing the file says is current.
  const std::string effective = !paired ? "unpaired" : !agentPresent ? "starting" : state;

  // A start that failed stays the news until an agent runs: nothing else will
  // change while the supervisor does not try again.
  const Row row = paired && !agentPresent && launchError_
                      ? Row{"exclamationmark.triangle", "Tavrix: туннель не запущен", *launchError_, ""}
                      : displayRow(effective, paused, sessions);
  setIcon(row.symbol, row.tip);
  stateItem_->setTitle(row.status);
  detailItem_->setTitle(unseenNotice_ ? *unseenNotice_ : row.detail);

  pauseItem_->setTitle(paused ? "Снять паузу" : "Пауза");
  pauseItem_->setEnabled(paired && effective == "online");
  pairItem_->setTitle(paired ? "Подключить заново (новый код)…" : "Подключить…");
  const LoginState login = loginState();
  loginItem_->setChecked(login.on);
  approvalItem_->setHidden(!login.needsApproval);
}

void App::togglePause() {
  // The display changes only when the agent has rewritten status.json.
  send(statusFields(readStatus()).paused ? "resume" : "pause");
}

}  // namespace tvx::app

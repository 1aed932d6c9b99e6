// The agent's notices when the system will not show them as notifications
// (the user refused them, has not decided, or the system refuses an ad-hoc
// signed application): the menu's detail line holds the latest until the
// user has opened the menu, and each text comes once as an alert.
#include "app/core/app.hpp"

namespace tvx::app {

void App::noticeNotShown(const std::string& text) {
  unseenNotice_ = text;
  unseenNoticeOnScreen_ = false;
  refresh();
  // Once per text: a notice that comes again (every pause, say) stays in the
  // detail line only.
  if (!alertedNotices_.insert(text).second) return;
  noticeAlerts_.push_back(text);
  alertNextNotice();
}

void App::alertNextNotice() {
  // Inside a dialog it waits for the dialog's end (dialogsEnded).
  if (inModal() || noticeAlerts_.empty()) return;
  const std::string text = noticeAlerts_.front();
  noticeAlerts_.pop_front();
  info(text,
       "Это сообщение показано здесь, потому что macOS не показывает уведомления Tavrix Браузер. Их можно "
       "разрешить в Системных настройках › Уведомления › Tavrix Browser.");
}

void App::menuWillOpen() { unseenNoticeOnScreen_ = unseenNotice_.has_value(); }

void App::menuDidClose() {
  if (!unseenNoticeOnScreen_) return;
  // Seen: the detail line says the state again.
  unseenNoticeOnScreen_ = false;
  unseenNotice_.reset();
  refresh();
}

}  // namespace tvx::app

#include "app/tty/menu_view.hpp"

#include <algorithm>
#include <cctype>

namespace tvx::app::tty {

bool TextMenuItem::choose() const {
  if (hidden_ || !enabled_ || !action_) return false;
  auto target = target_.lock();
  if (!target) return false;
  target->perform(*action_);
  return true;
}

void TextMenu::addItem(std::shared_ptr<MenuItem> item) {
  if (auto text = std::dynamic_pointer_cast<TextMenuItem>(item)) entries_.push_back(std::move(text));
}

std::string TextStatusItem::render() const {
  std::string out = "[" + (image_ ? image_->name() : std::string()) + "]";
  if (!title_.empty()) out += " " + title_;
  out += "  " + tip_ + "\n";
  if (!menu_) return out;
  int number = 0;
  for (const auto& item : menu_->entries()) {
    if (!item) {
      out += "    ----\n";
      continue;
    }
    if (item->hidden()) continue;
    const std::string num = std::to_string(++number);
    out += std::string(num.size() < 2 ? " " : "") + num + (item->enabled() ? ". " : "  ");
    out += item->checked() ? "✓ " : "  ";
    out += item->title();
    if (!item->key().empty()) out += "   [" + item->key() + "]";
    out += "\n";
  }
  return out;
}

void TextMenu::opened() const {
  if (auto observer = observer_.lock()) observer->menuWillOpen();
}

void TextMenu::closed() const {
  if (auto observer = observer_.lock()) observer->menuDidClose();
}

bool TextStatusItem::choose(const std::string& line) const {
  if (!menu_) return false;
  // As on a Mac: the menu opens, the item is picked, the menu closes, and
  // then the item's action runs.
  menu_->opened();
  const TextMenuItem* item = find(line);
  menu_->closed();
  if (line.empty()) return true;
  return item != nullptr && item->choose();
}

const TextMenuItem* TextStatusItem::find(const std::string& line) const {
  if (line.empty()) return nullptr;
  const bool numeric = std::all_of(line.begin(), line.end(), [](unsigned char c) { return std::isdigit(c); });
  int number = 0;
  for (const auto& item : menu_->entries()) {
    if (!item || item->hidden()) continue;
    ++number;
    if (numeric ? std::to_string(number) == line : (!item->key().empty() && item->key() == line))
      return item.get();
  }
  return nullptr;
}

bool TextStatusItem::chooseAction(Action action) const {
  if (!menu_) return false;
  for (const auto& item : menu_->entries()) {
    if (item && item->action() == action) return item->choose();
  }
  return false;
}

}  // namespace tvx::app::tty

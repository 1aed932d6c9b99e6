// The terminal stand-in's status item and menu: plain objects that the platform
// prints as text whenever they change and that choose an item from a typed line.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/platform.hpp"

namespace tvx::app::tty {

class TextMenuItem final : public MenuItem {
 public:
  TextMenuItem(std::string title, std::optional<Action> action, std::string key)
      : title_(std::move(title)), action_(action), key_(std::move(key)) {}
  void setTitle(const std::string& title) override { title_ = title; }
  void setEnabled(bool enabled) override { enabled_ = enabled; }
  void setChecked(bool checked) override { checked_ = checked; }
  void setHidden(bool hidden) override { hidden_ = hidden; }
  void setTarget(std::weak_ptr<ActionTarget> target) override { target_ = std::move(target); }

  const std::string& title() const { return title_; }
  const std::string& key() const { return key_; }
  std::optional<Action> action() const { return action_; }
  bool enabled() const { return enabled_; }
  bool checked() const { return checked_; }
  bool hidden() const { return hidden_; }
  // Sends the action to the target; false when the item cannot be chosen.
  bool choose() const;

 private:
  std::string title_;
  std::optional<Action> action_;
  std::string key_;
  bool enabled_ = true;
  bool checked_ = false;
  bool hidden_ = false;
  std::weak_ptr<ActionTarget> target_;
};

class TextMenu final : public Menu {
 public:
  void setAutoenablesItems(bool) override {}  // items always keep the state they are given
  void setObserver(std::weak_ptr<MenuObserver> observer) override { observer_ = std::move(observer); }
  void addItem(std::shared_ptr<MenuItem> item) override;
  void addSeparator() override { entries_.push_back(nullptr); }
  // The items in order; a null entry is a separator.
  const std::vector<std::shared_ptr<TextMenuItem>>& entries() const { return entries_; }
  // The user opened the menu, and it closed again.
  void opened() const;
  void closed() const;

 private:
  std::vector<std::shared_ptr<TextMenuItem>> entries_;
  std::weak_ptr<MenuObserver> observer_;
};

class TextImage final : public Image {
 public:
  explicit TextImage(std::string name) : name_(std::move(name)) {}
  void setTemplate(bool) override {}
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

class TextStatusItem final : public StatusItem, public StatusButton {
 public:
  // gone runs when the item is destroyed (its owner let go of it).
  explicit TextStatusItem(std::function<void()> gone) : gone_(std::move(gone)) {}
  ~TextStatusItem() override {
    if (gone_) gone_();
  }
  TextStatusItem(const TextStatusItem&) = delete;
  TextStatusItem& operator=(const TextStatusItem&) = delete;
  StatusButton* button() override { return this; }
  void setMenu(std::shared_ptr<Menu> menu) override { menu_ = std::dynamic_pointer_cast<TextMenu>(menu); }
  void setImage(std::shared_ptr<Image> image) override { image_ = std::dynamic_pointer_cast<TextImage>(image); }
  void setTitle(const std::string& title) override { title_ = title; }
  void setToolTip(const std::string& tip) override { tip_ = tip; }

  // The status item on one line and the menu below it, items numbered from 1
  // (hidden ones left out).
  std::string render() const;
  // Chooses the item with that number or key equivalent. False when nothing
  // answers to the line or the item is disabled. The menu counts as opened
  // and closed around it; an empty line only opens and closes it.
  bool choose(const std::string& line) const;
  // Chooses the first item with that action, when it is enabled.
  bool chooseAction(Action action) const;

 private:
  const TextMenuItem* find(const std::string& line) const;  // by number or key; null: none

  std::shared_ptr<TextImage> image_;
  std::string title_;
  std::string tip_;
  std::shared_ptr<TextMenu> menu_;
  std::function<void()> gone_;
};

}  // namespace tvx::app::tty

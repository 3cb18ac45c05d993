#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ui/tray.h"

namespace dravonik {

// A tray facility held in memory: it records what onReady builds, serves until Quit (counted) and lets a test click
// an item by its title. Run can be made to fail.
class FakeTray : public tray::Facility {
 public:
  struct Row {
    bool separator = false;
    std::string title;
    std::string tooltip;
    bool enabled = true;
    std::function<void()> clicked;
  };

  Result<> Run(const std::function<void()>& onReady, const std::function<void()>& onExit) override {
    if (!runError.empty()) return Fail(runError);
    onReady();
    std::unique_lock lock(mutex_);
    ready_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return quits_ > 0; });
    lock.unlock();
    onExit();
    return {};
  }
  void SetIcon(std::span<const std::uint8_t> ico) override { icon.assign(ico.begin(), ico.end()); }
  void SetTooltip(const std::string& text) override { tooltip = text; }
  ItemID AddMenuItem(const std::string& title, const std::string& itemTooltip, std::function<void()> clicked) override {
    std::lock_guard lock(mutex_);
    rows.push_back({false, title, itemTooltip, true, std::move(clicked)});
    return static_cast<ItemID>(rows.size() - 1);
  }
  void DisableItem(ItemID item) override {
    std::lock_guard lock(mutex_);
    rows.at(static_cast<std::size_t>(item)).enabled = false;
  }
  void AddSeparator() override {
    std::lock_guard lock(mutex_);
    rows.push_back({true, "", "", false, nullptr});
  }
  void Quit() override {
    std::lock_guard lock(mutex_);
    ++quits_;
    changed_.notify_all();
  }

  // Waits until Run has built the menu, then clicks the enabled item of that title (as the facility's thread would).
  void Click(const std::string& title) {
    std::function<void()> handler;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return ready_; });
      for (const auto& row : rows)
        if (!row.separator && row.title == title && row.enabled) handler = row.clicked;
    }
    if (handler) handler();
  }
  int Quits() {
    std::lock_guard lock(mutex_);
    return quits_;
  }

  std::string runError;
  std::vector<std::uint8_t> icon;
  std::string tooltip;
  std::vector<Row> rows;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  int quits_ = 0;
};

}  // namespace dravonik

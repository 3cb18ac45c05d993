/*
 * Turns each input call into a string in one list, so a test can check both the actions and their
 * order through Calls(). One mutex guards that list and the cursor display count, which lets a
 * test read them while another thread injects input.
 */
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/input_injector.h"

namespace dravonik {

// An injector that records every call as one line of text: "key a down", "tap v ctrl+shift", "button left up",
// "scroll up", "move 10 20", "show 0". Its display count behaves like the system's.
class FakeInputInjector : public platform::InputInjector {
 public:
  Result<> KeyToggle(std::string_view key, bool down) override {
    record(std::string("key ") + std::string(key) + (down ? " down" : " up"));
    return {};
  }
  Result<> KeyTap(std::string_view key, std::span<const std::string_view> modifiers) override {
    std::string line = "tap " + std::string(key);
    // With no modifiers the loop adds nothing, so the line ends at the key, as in "tap v".
    for (size_t i = 0; i < modifiers.size(); ++i) line += (i == 0 ? " " : "+") + std::string(modifiers[i]);
    record(line);
    return {};
  }
  Result<> MouseToggle(std::string_view button, bool down) override {
    record(std::string("button ") + std::string(button) + (down ? " down" : " up"));
    return {};
  }
  Result<> Scroll(std::string_view direction) override {
    record("scroll " + std::string(direction));
    return {};
  }
  Result<> SetCursorPos(std::int32_t x, std::int32_t y) override {
    record("move " + std::to_string(x) + " " + std::to_string(y));
    return {};
  }
  int ShowCursor(bool show) override {
    // Locks here instead of calling record(), which would lock the same non-recursive mutex again.
    // From 0, a hide returns -1 and a show after it returns 0.
    std::lock_guard lock(mutex_);
    count_ += show ? 1 : -1;
    calls_.push_back(std::string("show ") + (show ? "1" : "0"));
    return count_;
  }

  std::vector<std::string> Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Leaves the display count as it is.
  void Clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  int Count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  // Sets the starting point for later ShowCursor calls without adding a line to the list.
  void SetCount(int count) {
    std::lock_guard lock(mutex_);
    count_ = count;
  }

 private:
  void record(std::string line) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(line));
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  int count_ = 0;
};

}  // namespace dravonik

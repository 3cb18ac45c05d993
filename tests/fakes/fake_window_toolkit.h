#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ui/window/agent_gui.h"

namespace dravonik::fakes {

// The management window's toolkit without a display: it keeps the labels and buttons, writes every dialog into
// `events` ("progress: <title>", "progress closed", "error: <text>", "information: <title>: <text>", "confirm:
// <title>", "login", "quit"), answers confirmations and the sign-in form from its scripts, and queues posted functions
// until the test (its UI thread) runs them.
class FakeWindowToolkit final : public ui::Toolkit {
 public:
  std::map<ui::Label, std::string> labels;
  std::vector<ui::ButtonRow> buttons;
  std::vector<std::string> events;
  std::vector<double> progress;
  std::deque<bool> confirmAnswers;  // empty: yes
  std::optional<ui::LoginInput> loginInput;
  bool progressOpen = false;

  void SetLabel(ui::Label label, const std::string& text) override { labels[label] = text; }
  void SetButtons(const std::vector<ui::ButtonRow>& rows) override { buttons = rows; }
  void ShowProgress(const std::string& title) override {
    progressOpen = true;
    events.push_back("progress: " + title);
  }
  void SetProgress(double fraction) override { progress.push_back(fraction); }
  void CloseProgress() override {
    progressOpen = false;
    events.push_back("progress closed");
  }
  void ShowError(const std::string& text) override { events.push_back("error: " + text); }
  void ShowInformation(const std::string& title, const std::string& text) override {
    events.push_back("information: " + title + ": " + text);
  }
  bool Confirm(const std::string& title, const std::string&) override {
    events.push_back("confirm: " + title);
    if (confirmAnswers.empty()) return true;
    const bool answer = confirmAnswers.front();
    confirmAnswers.pop_front();
    return answer;
  }
  std::optional<ui::LoginInput> AskLogin() override {
    events.push_back("login");
    return loginInput;
  }
  void Post(std::function<void()> f) override {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(f));
    wake_.notify_all();
  }
  void Quit() override { events.push_back("quit"); }

  // Runs posted functions as they come until `done` holds after one of them (or none is posted within the time);
  // returns whether it held.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    while (!done()) {
      std::function<void()> next;
      {
        std::unique_lock lock(mutex_);
        if (!wake_.wait_for(lock, timeout, [this] { return !posted_.empty(); })) return false;
        next = std::move(posted_.front());
        posted_.pop_front();
      }
      next();
    }
    return true;
  }

  // Runs posted functions until the last event is `event`.
  bool RunUntilEvent(const std::string& event) {
    return RunUntil([this, event] { return !events.empty() && events.back() == event; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> posted_;
};

}  // namespace dravonik::fakes

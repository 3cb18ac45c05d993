#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace dravonik {

// Runs a function once when a time limit passes, unless it is cancelled first. The function runs on the deadline's
// own thread; Cancel (and the destructor) waits for that thread.
class Deadline {
 public:
  Deadline() = default;
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() { Cancel(); }

  void Start(std::chrono::milliseconds limit, std::function<void()> expired) {
    if (thread_.joinable()) return;
    thread_ = std::thread([this, limit, expired = std::move(expired)] {
      {
        std::unique_lock lock(mutex_);
        if (wake_.wait_for(lock, limit, [this] { return cancelled_; })) return;
      }
      expired();
    });
  }

  // The limit no longer applies; returns at once (the thread ends by itself).
  void Disarm() {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    wake_.notify_all();
  }

  void Cancel() {
    Disarm();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool cancelled_ = false;
  std::thread thread_;
};

}  // namespace dravonik

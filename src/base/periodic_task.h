#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace dravonik {

// A background loop that runs a function every period until it is stopped. The owner stops and joins it (the
// destructor does too); Stop wakes a sleeping loop at once.
class PeriodicTask {
 public:
  enum class FirstRun { AfterPeriod, AtOnce };

  PeriodicTask() = default;
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;
  ~PeriodicTask() { Stop(); }

  void Start(std::chrono::milliseconds period, std::function<void()> tick, FirstRun first = FirstRun::AfterPeriod);
  void Stop();
  bool Running() const { return thread_.joinable(); }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace dravonik

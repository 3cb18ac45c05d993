#include "base/periodic_task.h"

namespace dravonik {

void PeriodicTask::Start(std::chrono::milliseconds period, std::function<void()> tick, FirstRun first) {
  Stop();
  {
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }
  thread_ = std::thread([this, period, tick = std::move(tick), first] {
    if (first == FirstRun::AtOnce) tick();
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, period, [this] { return stopping_; })) {
      lock.unlock();
      tick();
      lock.lock();
    }
  });
}

void PeriodicTask::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Asked from its own tick, the loop ends after that tick and the owner joins it later.
  if (thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace dravonik

/*
 * Runs posted tasks one at a time on a single thread owned by a process-wide instance. Due timers
 * join the end of the same queue. mutex_ guards both containers but is free while a task runs, so
 * tasks may post more work.
 */
#include "rtc/gst/event_loop.h"

namespace dravonik::rtc::gst {

EventLoop& EventLoop::Instance() {
  static EventLoop loop;
  return loop;
}

EventLoop::EventLoop() {
  thread_ = std::thread([this] { Run(); });
}

// Blocks until the queued tasks have run, including those they post meanwhile.
EventLoop::~EventLoop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void EventLoop::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_all();
}

void EventLoop::PostAfter(std::chrono::milliseconds delay, std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    timers_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
  }
  wake_.notify_all();
}

void EventLoop::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Read anew each round, so timers that came due during a task are picked up before the next
    // one.
    const auto now = std::chrono::steady_clock::now();
    while (!timers_.empty() && timers_.begin()->first <= now) {
      tasks_.push_back(std::move(timers_.begin()->second));
      timers_.erase(timers_.begin());
    }
    if (!tasks_.empty()) {
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // whatever it holds is released outside the lock too
      lock.lock();
      continue;
    }
    if (stopping_) break;  // queued work is done; pending timers are dropped
    if (timers_.empty()) {
      wake_.wait(lock);
    } else {
      wake_.wait_until(lock, timers_.begin()->first);
    }
  }
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> dropped;
  // Swapped out so that the dropped tasks are destroyed after the unlock.
  dropped.swap(timers_);
  lock.unlock();
}

}  // namespace dravonik::rtc::gst

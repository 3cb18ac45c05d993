#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace dravonik::rtc::gst {

// The module's one event thread: it runs every user callback, the connections' tear-downs and their timers, one task
// at a time in the order they were posted. The stack's threads only post to it, so they never wait for user code.
// It lives until the process ends; its destructor runs what is still queued (tear-downs included) and joins.
class EventLoop {
 public:
  static EventLoop& Instance();

  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  ~EventLoop();

  void Post(std::function<void()> task);
  void PostAfter(std::chrono::milliseconds delay, std::function<void()> task);
  bool OnLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  EventLoop();
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace dravonik::rtc::gst

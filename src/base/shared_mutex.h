#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

namespace dravonik {

#ifdef _WIN32
// A readers-writer lock for std::shared_lock and std::unique_lock. MinGW's std::shared_mutex sits on winpthreads'
// rwlock, which leaves two semaphores behind each time a used one is destroyed; this one is a mutex and a condition
// variable. Readers go first, as with glibc's rwlock elsewhere: a reader waits only while a writer holds the lock,
// never for a writer that waits, so a thread that already reads may read again.
class SharedMutex {
 public:
  void lock() {
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [this] { return !writer_ && readers_ == 0; });
    writer_ = true;
  }
  bool try_lock() {
    std::lock_guard guard(mutex_);
    if (writer_ || readers_ != 0) return false;
    writer_ = true;
    return true;
  }
  // Both unlocks wake the waiters before they let the mutex go: a woken thread may end the lock's life as soon as
  // it has the mutex, as with std::shared_mutex after an unlock.
  void unlock() {
    std::lock_guard guard(mutex_);
    writer_ = false;
    changed_.notify_all();
  }

  void lock_shared() {
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [this] { return !writer_; });
    ++readers_;
  }
  bool try_lock_shared() {
    std::lock_guard guard(mutex_);
    if (writer_) return false;
    ++readers_;
    return true;
  }
  void unlock_shared() {
    std::lock_guard guard(mutex_);
    if (--readers_ == 0) changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool writer_ = false;
  long readers_ = 0;
};
#else
using SharedMutex = std::shared_mutex;
#endif

}  // namespace dravonik

/*
 * Checks the lock's contract through the standard lock guards: readers share, a writer excludes
 * everyone, and a waiting writer does not block a thread that already reads. On Windows it also
 * watches the process's handles.
 */
#include "base/shared_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <shared_mutex>
#include <thread>

#include "tests/support/handles.h"

namespace dravonik {
namespace {

using namespace std::chrono_literals;

TEST(SharedMutex, ReadersShareAndAWriterIsAlone) {
  SharedMutex mutex;
  {
    std::shared_lock first(mutex);
    std::shared_lock second(mutex, std::try_to_lock);
    EXPECT_TRUE(second.owns_lock());
    EXPECT_FALSE(mutex.try_lock());
  }
  std::unique_lock writer(mutex);
  EXPECT_FALSE(mutex.try_lock_shared());
  EXPECT_FALSE(mutex.try_lock());
}

TEST(SharedMutex, AReaderReadsAgainWhileAWriterWaits) {
  SharedMutex mutex;
  std::shared_lock reading(mutex);
  std::atomic<bool> written = false;
  std::thread writer([&] {
    std::unique_lock lock(mutex);
    written = true;
  });
  std::this_thread::sleep_for(50ms);  // the writer is waiting by now (or soon): either way the reader goes on
  {
    std::shared_lock again(mutex);
    // The first read lock is still held, so the writer cannot have got in.
    EXPECT_FALSE(written);
  }
  // Must come before the join: the writer cannot finish while this lock is held.
  reading.unlock();
  writer.join();
  EXPECT_TRUE(written);
}

#ifdef _WIN32
TEST(SharedMutex, UsedAndDestroyedLeavesNoHandles) {
  const HandleGrowth handles;
  // Many short-lived locks, each used by two threads, make handles left by each one add up.
  for (int i = 0; i < 50; ++i) {
    SharedMutex mutex;
    std::thread reader([&] { std::shared_lock lock(mutex); });
    { std::unique_lock lock(mutex); }
    reader.join();
  }
  EXPECT_FALSE(handles.Grew(4));
}
#endif

}  // namespace
}  // namespace dravonik

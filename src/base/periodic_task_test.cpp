/*
 * Checks that the loop ticks repeatedly, is silent after Stop and can be started again on the same
 * object.
 */
#include "base/periodic_task.h"

#include <gtest/gtest.h>

#include <atomic>

namespace dravonik {
namespace {

using namespace std::chrono_literals;

TEST(PeriodicTask, RunsUntilStoppedAndStopWakesAtOnce) {
  std::atomic<int> ticks{0};
  PeriodicTask task;
  task.Start(
      5ms, [&] { ++ticks; }, PeriodicTask::FirstRun::AtOnce);
  // Polls for the third tick instead of sleeping a fixed time, so a slow machine gets at least ten
  // seconds.
  for (int i = 0; i < 10000 && ticks < 3; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_GE(ticks, 3);
  task.Stop();
  const int stopped = ticks;
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ticks, stopped);
  EXPECT_FALSE(task.Running());

  // A long period does not delay the stop.
  task.Start(1h, [&] { ++ticks; });
  const auto before = std::chrono::steady_clock::now();
  task.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
}

}  // namespace
}  // namespace dravonik

#include "stream/cpu_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/process.h"
#include "tests/support/finishes_within.h"
#include "tests/support/log_capture.h"

namespace dravonik::stream {
namespace {

using namespace std::chrono_literals;

TEST(CPUMonitor, LoadFigure) {
  struct Case {
    double pauseTerm;
    std::int64_t tasks;
    double figure;
  };
  const Case cases[] = {{0, 1, 0},    {0, 40, 0},    {0, 50, 0},    {0, 51, 0.5},  {0, 70, 10},
                        {12, 70, 22}, {0, 250, 100}, {0, 260, 100}, {150, 0, 100}, {-5, 10, 0}};
  for (const Case& c : cases) EXPECT_EQ(LoadFigure(c.pauseTerm, c.tasks), c.figure) << c.pauseTerm << " " << c.tasks;
}

TEST(CPUMonitor, Verdicts) {
  CPUMonitor monitor;
  // Before the first measurement nothing reports load.
  EXPECT_EQ(monitor.GetCPUPercent(), 0);
  EXPECT_FALSE(monitor.IsHighCPU());
  EXPECT_FALSE(monitor.IsCriticalCPU());

  // High takes three figures above 85 in a row; 85 itself is not above.
  monitor.record(86);
  monitor.record(87);
  EXPECT_FALSE(monitor.IsHighCPU());
  monitor.record(88);
  EXPECT_TRUE(monitor.IsHighCPU());
  monitor.record(85);
  EXPECT_FALSE(monitor.IsHighCPU());
  monitor.record(99);
  monitor.record(99);
  EXPECT_FALSE(monitor.IsHighCPU());

  // Critical is the last figure alone.
  monitor.record(90);
  EXPECT_FALSE(monitor.IsCriticalCPU());
  EXPECT_TRUE(monitor.IsHighCPU());
  monitor.record(90.5);
  EXPECT_TRUE(monitor.IsCriticalCPU());
  EXPECT_EQ(monitor.GetCPUPercent(), 90.5);
  monitor.record(10);
  EXPECT_FALSE(monitor.IsCriticalCPU());
  EXPECT_FALSE(monitor.IsHighCPU());
}

TEST(CPUMonitor, MeasuresUntilStopped) {
  LogCapture log;
  std::atomic<std::int64_t> tasks{260};
  std::atomic<int> counts{0};
  CPUMonitor monitor(
      10, 85.0, 3,
      [&] {
        ++counts;
        return tasks.load();
      },
      5ms);
  monitor.Start();
  monitor.Start();  // already running: nothing happens
  for (int i = 0; i < 1000 && !monitor.IsHighCPU(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(monitor.IsHighCPU());
  EXPECT_TRUE(monitor.IsCriticalCPU());
  EXPECT_EQ(monitor.GetCPUPercent(), 100);

  tasks = 70;
  for (int i = 0; i < 1000 && monitor.GetCPUPercent() != 10; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(monitor.GetCPUPercent(), 10);
  EXPECT_FALSE(monitor.IsHighCPU());

  monitor.Stop();
  const int measured = counts;
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(counts, measured);
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"📊 CPU monitor started"});
}

TEST(CPUMonitor, DestructorEndsTheTask) {
  LogCapture log;
  // The platform's thread count, with a period far longer than the limit: the destructor must not wait for the next
  // measurement.
  auto monitor = std::make_shared<CPUMonitor>(10, 85.0, 3, nullptr, 1h);
  monitor->Start();
  EXPECT_TRUE(FinishesWithin(5s, [monitor = std::move(monitor)]() mutable { monitor.reset(); }));
}

TEST(ThreadCount, CountsTheThreadsOfThisProcess) {
  // A sanitizer's runtime starts a helper thread of its own with the first thread the program makes.
  std::thread([] {}).join();
  const auto before = platform::ThreadCount();
  ASSERT_TRUE(before) << before.error().text();
  EXPECT_GE(*before, 1);

  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  std::thread parked([&] {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return release; });
  });
  const auto during = platform::ThreadCount();
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  parked.join();
  ASSERT_TRUE(during) << during.error().text();
  EXPECT_EQ(*during, *before + 1);
}

}  // namespace
}  // namespace dravonik::stream

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "base/shared_mutex.h"

// The load figure the streaming loop backs off on: 0 to 100, estimated every 500 ms from the process's own readings
// (collection pauses, which this runtime does not have, and the number of live threads beyond an allowance of 50).
namespace dravonik::stream {

// The load figure of one measurement: the pause term (milliseconds paused for collections in the interval) plus
// 0.5 for each live task beyond 50, clamped to [0, 100].
double LoadFigure(double pauseTerm, std::int64_t liveTasks);

class CPUMonitor {
 public:
  // Counts the live tasks of the process; the platform's thread count unless a test gives another.
  using TaskCounter = std::function<std::int64_t()>;

  explicit CPUMonitor(int maxSamples = 10, double threshold = 85.0, int criticalCount = 3,
                      TaskCounter liveTasks = nullptr,
                      std::chrono::milliseconds period = std::chrono::milliseconds(500));
  CPUMonitor(const CPUMonitor&) = delete;
  CPUMonitor& operator=(const CPUMonitor&) = delete;
  // Stops the measuring task and joins it.
  ~CPUMonitor();

  // Starts the measuring task; calls while it runs do nothing.
  void Start();
  // Ends the measuring task and waits for it.
  void Stop();

  double GetCPUPercent() const;
  // The last 3 figures were all above 85.
  bool IsHighCPU() const;
  // The last figure is above 90.
  bool IsCriticalCPU() const;

  // Takes one figure, as the measuring task does after each measurement.
  void record(double figure);

 private:
  void monitorLoop();

  mutable SharedMutex mu_;  // guards the fields below
  double cpuPct_ = 0;
  std::vector<double> samples_;  // the last `maxSamples_` figures, oldest first
  int maxSamples_;
  int highCPUCount_ = 0;  // consecutive figures above `threshold_`
  double threshold_;
  int criticalCount_;
  bool running_ = false;
  std::chrono::steady_clock::time_point lastMeasureTime_;  // when the measuring task started

  TaskCounter liveTasks_;
  std::chrono::milliseconds period_;
  std::mutex taskMutex_;  // the thread handle and the stop signal
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace dravonik::stream

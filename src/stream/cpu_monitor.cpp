/*
 * Measures the process's load on a background thread and keeps the figures behind the getters.
 * Each pass of monitorLoop waits one period, turns a task count into a figure through LoadFigure
 * and hands it to record, the one place where the figures change. Two locks split the state: mu_
 * covers the figures and running_, taskMutex_ covers the thread handle and stopping_, and no
 * method holds both at once.
 */
#include "stream/cpu_monitor.h"

#include <algorithm>

#include "base/log.h"
#include "platform/process.h"

namespace dravonik::stream {
namespace {

constexpr std::int64_t kTaskAllowance = 50;
constexpr double kTaskWeight = 0.5;
constexpr double kCriticalPercent = 90;

std::int64_t platformThreadCount() {
  const auto count = platform::ThreadCount();
  // A failed reading counts as one thread, which adds no load.
  return count ? *count : 1;
}

}  // namespace

double LoadFigure(double pauseTerm, std::int64_t liveTasks) {
  double figure = pauseTerm;
  // With no pause term, 70 tasks give (70 - 50) * 0.5 = 10, and 250 tasks reach the cap of 100.
  if (liveTasks > kTaskAllowance) figure += static_cast<double>(liveTasks - kTaskAllowance) * kTaskWeight;
  return std::clamp(figure, 0.0, 100.0);
}

CPUMonitor::CPUMonitor(int maxSamples, double threshold, int criticalCount, TaskCounter liveTasks,
                       std::chrono::milliseconds period)
    : maxSamples_(maxSamples),
      threshold_(threshold),
      criticalCount_(criticalCount),
      liveTasks_(liveTasks ? std::move(liveTasks) : TaskCounter(platformThreadCount)),
      period_(period) {
  // One slot extra, since record appends before it drops the oldest.
  samples_.reserve(static_cast<std::size_t>(std::max(maxSamples, 0)) + 1);
}

CPUMonitor::~CPUMonitor() { Stop(); }

void CPUMonitor::Start() {
  {
    std::unique_lock lock(mu_);
    if (running_) return;
    running_ = true;
    lastMeasureTime_ = std::chrono::steady_clock::now();
  }
  {
    std::lock_guard lock(taskMutex_);
    stopping_ = false;
    thread_ = std::thread(&CPUMonitor::monitorLoop, this);
  }
  log::Print("📊 CPU monitor started");
}

void CPUMonitor::Stop() {
  {
    std::unique_lock lock(mu_);
    running_ = false;
  }
  std::thread thread;
  {
    std::lock_guard lock(taskMutex_);
    stopping_ = true;
    // The handle is moved out so that join runs without taskMutex_: the loop must retake that lock
    // to leave its wait, so joining under it would deadlock.
    thread = std::move(thread_);
  }
  wake_.notify_all();
  if (thread.joinable()) thread.join();
}

double CPUMonitor::GetCPUPercent() const {
  std::shared_lock lock(mu_);
  return cpuPct_;
}

bool CPUMonitor::IsHighCPU() const {
  std::shared_lock lock(mu_);
  return highCPUCount_ >= criticalCount_;
}

bool CPUMonitor::IsCriticalCPU() const {
  std::shared_lock lock(mu_);
  return cpuPct_ > kCriticalPercent;
}

void CPUMonitor::record(double figure) {
  std::unique_lock lock(mu_);
  cpuPct_ = figure;
  samples_.push_back(figure);
  if (samples_.size() > static_cast<std::size_t>(std::max(maxSamples_, 0))) samples_.erase(samples_.begin());
  highCPUCount_ = figure > threshold_ ? highCPUCount_ + 1 : 0;
}

void CPUMonitor::monitorLoop() {
  for (;;) {
    {
      std::shared_lock lock(mu_);
      if (!running_) return;
    }
    {
      std::unique_lock lock(taskMutex_);
      if (wake_.wait_for(lock, period_, [this] { return stopping_; })) return;
    }
    // The pause term stays 0: this runtime has no collector that pauses the program.
    record(LoadFigure(0, std::max<std::int64_t>(liveTasks_(), 1)));
  }
}

}  // namespace dravonik::stream

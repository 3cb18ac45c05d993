#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "base/log.h"
#include "session/manager.h"

namespace dravonik::session {
namespace {

using namespace std::chrono_literals;

}  // namespace

// A periodic timer that keeps at most one pending tick: a tick missed while the loop worked fires once, at once, and
// the period then starts again from there.
struct Manager::TickTimer {
  std::chrono::milliseconds period;
  Clock::time_point next;

  explicit TickTimer(std::chrono::milliseconds interval) : period(interval), next(Clock::now() + interval) {}
  void Reset(std::chrono::milliseconds interval) {
    period = interval;
    next = Clock::now() + interval;
  }
  void Fired() { next = std::max(next + period, Clock::now()); }
};

std::shared_ptr<rtc::DataChannel> Manager::defaultChannel() const {
  std::lock_guard lock(mutex_);
  return dataChannel_;
}

void Manager::pokeInputFrameTrigger() {
  {
    std::lock_guard lock(triggerMutex_);
    inputToken_ = true;
  }
  triggerSignal_.notify_all();
}

bool Manager::waitForTick(TickTimer& timer, std::uint64_t run) {
  std::unique_lock lock(triggerMutex_);
  const bool woken = triggerSignal_.wait_until(lock, timer.next, [&] { return inputToken_ || !streamingRun(run); });
  if (!streamingRun(run)) return false;
  if (woken && inputToken_) {
    // A click or key just arrived: capture the frame that shows its effect.
    inputToken_ = false;
    lock.unlock();
    std::this_thread::sleep_for(10ms);
    return true;
  }
  timer.Fired();
  return true;
}

void Manager::startScreenStreaming(std::uint64_t run) {
  // An older run ends at its next tick (it is no longer the current run); this one starts after it.
  std::lock_guard turn(streamRunMutex_);
  if (!streamingRun(run)) return;
  log::Print("🎥 Starting adaptive screen streaming...");

  if (!screenCapturer_.load()) {
    log::Print("⚠️  Screen capturer not initialized, attempting to initialize now...");
    if (isSession0_) log::Print("   Using GDI mode for Session 0...");
    auto capturer = screen::NewCapturerWithMode(isSession0_);
    if (!capturer) {
      log::Printf("❌ Failed to initialize screen capturer: {}", capturer.error());
      log::Print("   Cannot stream screen - user might need to log in first");
      return;
    }
    screenCapturer_ = *capturer;
    log::Printf("✅ Screen capturer initialized successfully! (GDI mode: {})", (*capturer)->IsGDIMode());
    const screen::Resolution size = (*capturer)->GetResolution();
    replaceMouseController(size.width, size.height);
    log::Printf("✅ Updated screen resolution: {}x{}", size.width, size.height);
  }
  if (!dirtyDetector_) dirtyDetector_ = std::make_unique<screen::DirtyRegionDetector>(128, 128);

  stream::LoopState state = stream::NewLoopState(streamLimits_, Clock::now());
  sendRate_.restart();
  TickTimer timer(state.settings.tickInterval);
  stream::StatsCollector collector(connectionStats_,
                                   {[this] { return currentConnection(); }, [this] { return defaultChannel(); }});
  collector.Start([this, run] { return streamingRun(run); });

  std::shared_ptr<const screen::RGBAImage> previous;
  std::optional<std::vector<std::uint8_t>> lastJPEG;
  while (waitForTick(timer, run)) {
    const auto channel = defaultChannel();
    if (!rtc::IsOpen(channel)) continue;
    if (isSession0_) (void)desktop::SwitchToInputDesktop();
    const std::uint64_t buffered = channel->BufferedAmount();

    // The capturer may have been rebuilt or replaced since the last tick.
    const auto capturer = screenCapturer_.load();
    auto captured = capturer->CaptureRGBA();
    if (!captured) {
      stream::handleCaptureError(state, captured.error(),
                                 {[&] {
                                    // A rebuilt capturer may see another screen size: the pointer follows it.
                                    auto rebuilt = capturer->Reinitialize(false);
                                    if (rebuilt) {
                                      const screen::Resolution size = capturer->GetResolution();
                                      replaceMouseController(size.width, size.height);
                                    }
                                    return rebuilt;
                                  },
                                  [this](std::chrono::milliseconds pause) { sleepFor(pause); }});
      continue;
    }
    const std::shared_ptr<const screen::RGBAImage> frame = std::move(*captured);
    auto now = Clock::now();

    if (previous) {
      const screen::DirtyRegions changed = dirtyDetector_->DetectDirtyRegions(*frame, state.settings.quality);
      const screen::Resolution size = capturer->GetResolution();
      state.motion = stream::MotionPercent(changed.regions, size.width, size.height);
    }
    stream::applyFullFrameRule(state, now);

    const auto idle = now - Clock::time_point(Clock::duration(lastInputTime_.load()));
    const double cpu = cpuMonitor_.GetCPUPercent();
    const double cpuMean = averages_.addCPU(cpu);
    const auto rttMean = averages_.addRTT(connectionStats_.lastRTT());
    const stream::StreamMode mode = stream::determineMode(
        modeState_, {idle, rttMean, state.motion, cpuMean, connectionStats_.lossPct(), useH264_}, now);
    if (stream::switchMode(modeState_, mode, state.settings, now)) timer.Reset(state.settings.tickInterval);

    if (stream::adaptationDue(state, modeState_.current, now)) {
      const stream::AdaptationOutcome outcome = stream::adaptStream(
          state,
          {buffered, connectionStats_.lossPct(), connectionStats_.lastRTT(), cpuMonitor_.IsHighCPU(),
           cpuMonitor_.IsCriticalCPU(), cpuMonitor_.GetCPUPercent(), useH264_},
          now);
      if (outcome.turnOffH264) useH264_ = false;
      if (outcome.changed) timer.Reset(state.settings.tickInterval);
    }

    if (stream::earlyDrop(state, buffered, cpuMonitor_.IsCriticalCPU(), cpu)) {
      previous = frame;
      continue;
    }

    // JPEG frames (H.264 goes on the video track once an encoder is in place).
    if (stream::shouldSkip(state, lastJPEG.has_value())) {
      ++state.skipCount;
      previous = frame;
      continue;
    }
    auto jpeg = screen::Capturer::EncodeRGBAToJPEG(*frame, state.settings.quality, state.settings.scale);
    if (!jpeg) {
      ++state.errorCount;
      if (state.errorCount % 50 == 1) log::Printf("⚠️ JPEG encode error: {}", jpeg.error());
      if (lastJPEG) (void)frameTransport_.sendFrameChunked(*lastJPEG);
      previous = frame;
      continue;
    }
    Result<> sent;
    if (state.fullFrameDue) {
      sent = frameTransport_.sendFullFrame(jpeg->data);
      if (!sent) log::Printf("Failed to send full frame: {}", sent.error());
      state.fullFrameDue = false;
    } else {
      sent = frameTransport_.sendFrameChunked(jpeg->data);
      if (!sent) log::Printf("Failed to send frame: {}", sent.error());
    }
    if (sent) {
      ++state.sentFrames;
      state.sentBytes += static_cast<std::int64_t>(jpeg->data.size());
    }

    now = Clock::now();
    if (stream::statusDue(state, now)) {
      sendRate_.sample(state.sentBytes, now);
      const double cpuNow = cpuMonitor_.GetCPUPercent();
      log::Print(stream::StatusLine(state, {modeState_.current, connectionStats_.lastRTT(), connectionStats_.lossPct(),
                                            cpuNow, sendRate_.sendBps, buffered}));
      stream::sendStats(defaultChannel(),
                        {state.settings.fps, state.settings.quality, std::string(stream::String(modeState_.current)),
                         stream::WholeMilliseconds(connectionStats_.lastRTT()), state.settings.scale, cpuNow});
      stream::statusWritten(state, now);
    }
    lastJPEG = std::move(jpeg->data);
    previous = frame;
  }

  log::Printf("🛑 Screen streaming stopped (sent {} frames, {:.1f} MB total, {} errors)", state.sentFrames,
              static_cast<double>(state.sentBytes) / 1048576, state.errorCount);
  collector.Stop();
}

}  // namespace dravonik::session

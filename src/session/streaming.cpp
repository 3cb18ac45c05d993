/*
 * Runs a background thread that captures the screen, picks a mode and settings from input, load
 * and network figures, and sends frames as H.264 on the video track or as JPEG through the frame
 * transport. Between frames the loop sleeps in a timed wait that Stop or RequestFrame can cut
 * short through a shared mutex and condition variable. State that outlasts a run, such as
 * averages, mode, detector and frame number, lives in the StreamMemory taken from the sources.
 */
#include "session/streaming.h"

#include <algorithm>
#include <optional>

#include "base/log.h"

namespace dravonik::session {

using namespace std::chrono_literals;

// A periodic timer that keeps at most one pending tick: a tick missed while the loop worked fires once, at once, and
// the period then starts again from there.
struct StreamRun::TickTimer {
  std::chrono::milliseconds period;
  Clock::time_point next;

  explicit TickTimer(std::chrono::milliseconds interval) : period(interval), next(Clock::now() + interval) {}
  void Reset(std::chrono::milliseconds interval) {
    period = interval;
    next = Clock::now() + interval;
  }
  // With a period of 100 and a tick due at 1000, firing at 1005 sets the next to 1100. Firing at
  // 1350 sets it to 1350, so one tick follows at once and the one after is due at 1450.
  void Fired() { next = std::max(next + period, Clock::now()); }
};

StreamRun::StreamRun(Sources sources) : sources_(std::move(sources)) {}

StreamRun::~StreamRun() { Join(); }

// A thread that has finished stays joinable, so a new run needs Join first. The flag is set before
// the thread exists, or the loop could see false and end at once.
void StreamRun::Start() {
  if (thread_.joinable()) return;
  streaming_ = true;
  thread_ = std::thread([this] { startScreenStreaming(); });
}

void StreamRun::Stop() {
  {
    std::lock_guard lock(mutex_);
    // Changed under the mutex, because a waiter that has tested its condition but is not yet
    // asleep would otherwise miss the notification.
    streaming_ = false;
  }
  wake_.notify_all();
}

// Must not be called on the streaming thread, which would wait for itself. The thread uses this
// object, so the destructor comes through here before the members go.
void StreamRun::Join() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

void StreamRun::RequestFrame() {
  {
    std::lock_guard lock(mutex_);
    // A flag, not a count: several requests before the next wait yield one frame.
    frameRequested_ = true;
  }
  wake_.notify_all();
}

// Returns true when a frame is due and false when the run is to end; a stop wins over a pending
// request. A requested frame leaves timer.next alone, so the regular tick keeps its time.
bool StreamRun::waitForTick(TickTimer& timer) {
  std::unique_lock lock(mutex_);
  const bool woken = wake_.wait_until(lock, timer.next, [&] { return frameRequested_ || !streaming_; });
  if (!streaming_) return false;
  if (woken && frameRequested_) {
    // A click or key just arrived: capture the frame that shows its effect.
    frameRequested_ = false;
    // The wait releases the lock, so a stop can end it early and a request made meanwhile is kept
    // for the next call.
    wake_.wait_for(lock, 10ms, [&] { return !streaming_.load(); });
    return streaming_;
  }
  timer.Fired();
  return true;
}

// Used as the delay after a capture error: a stop ends it early, a frame request does not.
void StreamRun::pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, duration, [&] { return !streaming_.load(); });
}

void StreamRun::startScreenStreaming() {
  desktop::InputDesktop& desktop = sources_.desktop;
  StreamMemory& memory = sources_.memory;
  stream::CPUMonitor& cpuMonitor = sources_.cpu;
  const Channels& channels = sources_.channels;
  log::Print("🎥 Starting adaptive screen streaming...");

  if (!desktop.EnsureCapturer()) return;
  if (!memory.detector) memory.detector = std::make_unique<screen::DirtyRegionDetector>(128, 128);

  stream::LoopState state = stream::NewLoopState(memory.limits, Clock::now());
  memory.sendRate.restart();
  TickTimer timer(state.settings.tickInterval);
  stream::StatsCollector collector(memory.connectionStats, {sources_.peer, [&] { return channels.Default(); }});
  collector.Start([this] { return streaming_.load(); });
  // Continues from the frame number the last run left in memory; the new number is written back
  // after the loop.
  stream::FrameTransport transport([&] { return channels.ForFrames(); }, memory.frameID);

  std::shared_ptr<const screen::RGBAImage> previous;
  std::optional<std::vector<std::uint8_t>> lastJPEG;
  while (waitForTick(timer)) {
    const auto channel = channels.Default();
    if (!rtc::IsOpen(channel)) continue;
    // Read once per tick, so adaptation, the early drop and the status line judge the same figure.
    const std::uint64_t buffered = channel->BufferedAmount();

    // The capturer may have been rebuilt or replaced since the last tick.
    const auto capturer = desktop.Capturer();
    auto captured = desktop.Capture(*capturer);
    if (!captured) {
      stream::handleCaptureError(state, captured.error(),
                                 {[&] { return desktop.Rebuild(*capturer); },
                                  [this](std::chrono::milliseconds duration) { pause(duration); }});
      continue;
    }
    const std::shared_ptr<const screen::RGBAImage> frame = std::move(*captured);
    auto now = Clock::now();

    // Here previous only tells that an earlier frame exists; the detector is handed the new frame
    // alone.
    if (previous) {
      const screen::DirtyRegions changed = memory.detector->DetectDirtyRegions(frame, state.settings.quality);
      const screen::Resolution size = capturer->GetResolution();
      state.motion = stream::MotionPercent(changed.regions, size.width, size.height);
    }
    stream::applyFullFrameRule(state, now);

    // lastInputTime is a bare count of Clock ticks, so its writer must use the same clock.
    const auto idle = now - Clock::time_point(Clock::duration(memory.lastInputTime.load()));
    const double cpu = cpuMonitor.GetCPUPercent();
    const double cpuMean = memory.averages.addCPU(cpu);
    const auto rttMean = memory.averages.addRTT(memory.connectionStats.lastRTT());
    // The mode is judged on averaged CPU and RTT, which dampens single spikes, while adaptStream
    // below gets the latest readings.
    const stream::StreamMode mode = stream::determineMode(
        memory.modeState,
        {idle, rttMean, state.motion, cpuMean, memory.connectionStats.lossPct(), memory.useH264.load()}, now);
    // The timer holds its own copy of the interval, so a new setting needs Reset, which also
    // starts a full period from now.
    if (stream::switchMode(memory.modeState, mode, state.settings, now)) timer.Reset(state.settings.tickInterval);

    if (stream::adaptationDue(state, memory.modeState.current, now)) {
      const stream::AdaptationOutcome outcome = stream::adaptStream(
          state,
          {buffered, memory.connectionStats.lossPct(), memory.connectionStats.lastRTT(), cpuMonitor.IsHighCPU(),
           cpuMonitor.IsCriticalCPU(), cpuMonitor.GetCPUPercent(), memory.useH264.load()},
          now);
      // Works within this tick, since the H.264 branch below reads the flag again.
      if (outcome.turnOffH264) memory.useH264 = false;
      if (outcome.changed) timer.Reset(state.settings.tickInterval);
    }

    // Decided before either encoder runs, so a dropped frame costs no encoding.
    if (stream::earlyDrop(state, buffered, cpuMonitor.IsCriticalCPU(), cpu)) {
      previous = frame;
      continue;
    }

    // H.264 on the video track. A connection whose track the controller has not started (H.264 mode carried over
    // from an earlier session) is sent JPEG frames.
    stream::Track* const track = sources_.videoTrack ? sources_.videoTrack() : nullptr;
    if (memory.useH264.load() && sources_.video != nullptr && track != nullptr && track->Running()) {
      const stream::H264Outcome outcome =
          stream::sendH264(state, {[&] { return sources_.video->Encode(*frame); },
                                   [&](std::span<const std::uint8_t> data, std::chrono::nanoseconds duration) {
                                     return track->WriteFrame(data, duration);
                                   }});
      if (outcome == stream::H264Outcome::Done) {
        // The controller shows the video track now: the first JPEG after H.264 always goes out.
        lastJPEG.reset();
        previous = frame;
        continue;
      }
      memory.useH264 = false;  // this frame and the next ones go as JPEG
    }

    if (stream::shouldSkip(state, lastJPEG.has_value())) {
      ++state.skipCount;
      previous = frame;
      continue;
    }
    auto jpeg = screen::Capturer::EncodeRGBAToJPEG(*frame, state.settings.quality, state.settings.scale);
    if (!jpeg) {
      ++state.errorCount;
      // Logs when the count is 1, 51, 101 and so on, so that a lasting failure does not fill the
      // log.
      if (state.errorCount % 50 == 1) log::Printf("⚠️ JPEG encode error: {}", jpeg.error());
      // Repeats the last encoded picture; this resend is not added to sentFrames or sentBytes.
      if (lastJPEG) (void)transport.sendFrameChunked(*lastJPEG);
      previous = frame;
      continue;
    }
    Result<> sent;
    if (state.fullFrameDue) {
      sent = transport.sendFullFrame(jpeg->data);
      if (!sent) log::Printf("Failed to send full frame: {}", sent.error());
      state.fullFrameDue = false;
    } else {
      sent = transport.sendFrameChunked(jpeg->data);
      if (!sent) log::Printf("Failed to send frame: {}", sent.error());
    }
    if (sent) {
      ++state.sentFrames;
      state.sentBytes += static_cast<std::int64_t>(jpeg->data.size());
    }

    // Encoding and sending took time, so the clock is read again.
    now = Clock::now();
    if (stream::statusDue(state, now)) {
      memory.sendRate.sample(state.sentBytes, now);
      const double cpuNow = cpuMonitor.GetCPUPercent();
      log::Print(
          stream::StatusLine(state, {memory.modeState.current, memory.connectionStats.lastRTT(),
                                     memory.connectionStats.lossPct(), cpuNow, memory.sendRate.sendBps, buffered}));
      stream::sendStats(
          channels.Default(),
          {state.settings.fps, state.settings.quality, std::string(stream::String(memory.modeState.current)),
           stream::WholeMilliseconds(memory.connectionStats.lastRTT()), state.settings.scale, cpuNow});
      stream::statusWritten(state, now);
    }
    // The data is moved only after its last use above, and it is kept even when sending failed.
    lastJPEG = std::move(jpeg->data);
    previous = frame;
  }

  memory.frameID = transport.frameID();
  log::Printf("🛑 Screen streaming stopped (sent {} frames, {:.1f} MB total, {} errors)", state.sentFrames,
              static_cast<double>(state.sentBytes) / 1048576, state.errorCount);
  // The collector calls back into this object and the channels, so it is stopped before the method
  // returns.
  collector.Stop();
}

}  // namespace dravonik::session

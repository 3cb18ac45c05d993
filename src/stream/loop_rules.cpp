/*
 * Holds the decisions of the streaming loop: when a full frame is due, when to skip or drop a
 * frame, how to adapt the settings, and how to react to encoder and capture errors. The rules work
 * on a LoopState that the caller owns, and they get the time and the outside steps as arguments
 * instead of reading a clock or calling the encoder themselves. The counters tie them together:
 * drops counted by earlyDrop hold back adaptStream until statusWritten clears them, and sendH264
 * and handleCaptureError share one error count.
 */
#include "stream/loop_rules.h"

#include <algorithm>
#include <numeric>

#include "base/log.h"
#include "platform/screen_capture.h"

namespace dravonik::stream {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1024 * 1024;
// The three queue limits form bands: below 1 MiB settings may rise, above 8 MiB they fall, above
// 16 MiB frames are dropped before encoding. Between 1 and 8 MiB the queue alone changes nothing.
constexpr std::uint64_t kEarlyDropQueue = 16 * kMiB;
constexpr std::uint64_t kCongestedQueue = 8 * kMiB;
constexpr std::uint64_t kGoodLinkQueue = 1 * kMiB;

constexpr double kMinScale = 0.5;
constexpr int kMinFPS = 12;
constexpr int kMinQuality = 50;

template <typename T>
void keepLast(std::vector<T>& window, const T& sample) {
  window.push_back(sample);
  while (window.size() > kAverageWindow) window.erase(window.begin());
}

// Lowers the first value that can still go down; false when all are at their floor.
bool reduce(StreamSettings& settings) {
  // One value moves per call, and the next is touched only when the one before is at its floor:
  // scale, then frame rate, then quality. The max stops a step at the floor, so 14 fps goes to 12,
  // not 10.
  if (settings.scale > kMinScale) {
    settings.scale = std::max(settings.scale - 0.1, kMinScale);
  } else if (settings.fps > kMinFPS) {
    settings.fps = std::max(settings.fps - 4, kMinFPS);
  } else if (settings.quality > kMinQuality) {
    settings.quality = std::max(settings.quality - 5, kMinQuality);
  } else {
    return false;
  }
  return true;
}

// Raises the first value that is below its cap; false when all have reached it.
bool raise(StreamSettings& settings, const StreamCaps& caps) {
  // Quality comes back first and frame rate last. The steps are half as large as in reduce or
  // smaller, so settings recover more slowly than they fall.
  if (settings.quality < caps.quality) {
    settings.quality = std::min(settings.quality + 2, caps.quality);
  } else if (settings.scale < caps.scale) {
    settings.scale = std::min(settings.scale + 0.05, caps.scale);
  } else if (settings.fps < caps.fps) {
    settings.fps = std::min(settings.fps + 2, caps.fps);
  } else {
    return false;
  }
  return true;
}

}  // namespace

double AveragingWindows::addCPU(double percent) {
  keepLast(cpuAvg, percent);
  // Dividing by the samples held, not by the window size, keeps the first averages from reading
  // too low.
  return std::accumulate(cpuAvg.begin(), cpuAvg.end(), 0.0) / static_cast<double>(cpuAvg.size());
}

std::chrono::nanoseconds AveragingWindows::addRTT(std::chrono::nanoseconds rtt) {
  keepLast(rttAvg, rtt);
  const auto sum = std::accumulate(rttAvg.begin(), rttAvg.end(), std::chrono::nanoseconds(0));
  return sum / static_cast<std::chrono::nanoseconds::rep>(rttAvg.size());
}

LoopState NewLoopState(const StreamLimits& limits, TimePoint now) {
  // All three time marks start at now, so the timed full frame, the first adaptation and the first
  // status line each wait out their interval.
  LoopState state;
  state.caps = CapsFromLimits(limits);
  state.fullFrameMark = now;
  state.lastAdaptation = now;
  state.lastStatus = now;
  return state;
}

bool applyFullFrameRule(LoopState& state, TimePoint now) {
  // The flag is set here but not cleared, so a full frame that is due stays due if this pass sends
  // nothing. Strong motion also restarts the 5 seconds.
  if (now - state.fullFrameMark > 5s || state.motion > 30) {
    state.fullFrameMark = now;
    state.fullFrameDue = true;
  }
  return state.fullFrameDue;
}

bool shouldSkip(const LoopState& state, bool haveLastJPEG) {
  // Without an earlier JPEG a still screen is not skipped, and neither is a due full frame.
  return !state.fullFrameDue && state.motion < 0.1 && haveLastJPEG;
}

bool earlyDrop(LoopState& state, std::uint64_t bufferedAmount, bool criticalCPU, double cpuPercent) {
  if (bufferedAmount <= kEarlyDropQueue && !criticalCPU) return false;
  ++state.dropCount;
  // The count is raised first, so drops 1, 11 and 21 are logged; drops caused by the queue alone
  // stay silent.
  if (criticalCPU && state.dropCount % 10 == 1)
    log::Printf("⚠️ Early-drop: CPU {:.1f}% - skipping encode", cpuPercent);
  return true;
}

bool adaptationDue(const LoopState& state, StreamMode current, TimePoint now) {
  // Idle time does not move lastAdaptation, so an adaptation can be due as soon as the mode
  // changes.
  return current != StreamMode::IdleTiles && now - state.lastAdaptation > 500ms;
}

AdaptationOutcome adaptStream(LoopState& state, const AdaptationInputs& inputs, TimePoint now) {
  state.lastAdaptation = now;
  AdaptationOutcome outcome;
  const bool congested = inputs.bufferedAmount > kCongestedQueue || inputs.lossPct > 5 || inputs.lastRTT > 250ms;
  if (inputs.highCPU && !congested) {
    log::Printf("🔥 CPU-guard triggered ({:.1f}%) - reducing quality", inputs.cpuPercent);
  }

  // This only reports the wish; the caller has to turn the mode off. An RTT of 320 ms also counts
  // as congestion, so the settings go down in the same call.
  if (inputs.useH264 && (inputs.criticalCPU || inputs.lastRTT > 300ms)) {
    outcome.turnOffH264 = true;
    log::Print(inputs.criticalCPU ? "⚠️ Auto-switch to tiles-only (CPU > 90%)"
                                  : "⚠️ Auto-switch to tiles-only (RTT > 300ms)");
  }

  // Between the two branches lies a range that changes nothing: with an RTT of 150 ms and no other
  // trouble, the settings stay as they are.
  if (congested || inputs.highCPU) {
    outcome.changed = reduce(state.settings);
  } else if (inputs.bufferedAmount < kGoodLinkQueue && state.dropCount == 0 && inputs.lossPct < 1 &&
             inputs.lastRTT < 120ms) {
    outcome.changed = raise(state.settings, state.caps);
  }
  if (outcome.changed) state.settings.tickInterval = TickInterval(state.settings.fps);
  return outcome;
}

// Failed means that the encoder returned an error or a step threw; a refused write is counted but
// still gives Done. Catching everything here keeps a throwing step from ending the streaming
// thread.
H264Outcome sendH264(LoopState& state, const H264Steps& steps) {
  try {
    auto encoded = steps.encode();
    if (!encoded) {
      ++state.errorCount;
      if (state.errorCount % 100 == 1) log::Printf("⚠️ H.264 encode fejl: {}", encoded.error());
      // An encoder that fails would leave the controller without a picture: JPEG takes over until it asks again.
      log::Print("⚠️ Auto-switch to tiles-only (H.264 encode error)");
      return H264Outcome::Failed;
    }
    // An encoder may have no output for a picture; that is neither an error nor a sent frame.
    if (encoded->empty()) return H264Outcome::Done;
    // At 12 fps a frame lasts 83333333 ns; the lower bound of 1 prevents a division by zero.
    const auto duration = std::chrono::nanoseconds(std::chrono::seconds(1)) / std::max(state.settings.fps, 1);
    if (auto written = steps.write(*encoded, duration); !written) {
      ++state.errorCount;
      if (state.errorCount % 100 == 1) log::Printf("⚠️ Video track write fejl: {}", written.error());
      return H264Outcome::Done;
    }
    // Counted only after a successful write, so the average frame size in StatusLine leaves out
    // lost frames.
    ++state.sentFrames;
    state.sentBytes += static_cast<std::int64_t>(encoded->size());
    return H264Outcome::Done;
  } catch (const std::exception& fault) {
    log::Printf("❌ PANIC i H.264 encoding: {}", fault.what());
  } catch (...) {
    log::Print("❌ PANIC i H.264 encoding: unknown fault");
  }
  ++state.errorCount;
  return H264Outcome::Failed;
}

void SendRate::restart() {
  // A byte total that starts over would otherwise give a negative difference at the next sample.
  // The last rate stays until a new one is worked out.
  lastBytesSent = 0;
  lastSendTime = TimePoint{};
}

void SendRate::sample(std::int64_t sentBytes, TimePoint now) {
  const double seconds = std::chrono::duration<double>(now - lastSendTime).count();
  // With no earlier total, the sample only sets the starting point. Going from 1000000 to 1250000
  // bytes in one second gives 2000000 bits per second.
  if (seconds > 0 && lastBytesSent > 0) sendBps = static_cast<double>(sentBytes - lastBytesSent) * 8 / seconds;
  lastBytesSent = sentBytes;
  lastSendTime = now;
}

bool statusDue(const LoopState& state, TimePoint now) { return now - state.lastStatus >= 1s; }

std::int64_t WholeMilliseconds(std::chrono::nanoseconds duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

std::string StatusLine(const LoopState& state, const StatusFigures& figures) {
  // Before the first frame got through there is no average frame size.
  const double kbPerFrame =
      state.sentFrames > 0 ? static_cast<double>(state.sentBytes) / static_cast<double>(state.sentFrames) / 1024 : 0;
  return fmt::format(
      "📊 Mode:{} FPS:{} Q:{} Scale:{:.0f}% Motion:{:.1f}% RTT:{}ms Loss:{:.1f}% CPU:{:.0f}% | {:.1f}KB/f "
      "{:.1f}Mbit/s | Buf:{:.1f}MB | Err:{} Drop:{} Skip:{}",
      String(figures.mode), state.settings.fps, state.settings.quality, state.settings.scale * 100, state.motion,
      WholeMilliseconds(figures.lastRTT), figures.lossPct, figures.cpuPercent, kbPerFrame, figures.sendBps / 1000000,
      static_cast<double>(figures.bufferedAmount) / static_cast<double>(kMiB), state.errorCount, state.dropCount,
      state.skipCount);
}

void statusWritten(LoopState& state, TimePoint now) {
  // The error count is kept, since the capture and encoder rules pace themselves by it.
  state.dropCount = 0;
  state.skipCount = 0;
  state.lastStatus = now;
}

void handleCaptureError(LoopState& state, const screen::CaptureFailure& failure, const CaptureRecovery& recovery) {
  ++state.errorCount;
  // Other failures leave the capturer alone and return without a pause.
  if (failure.outcome != screen::CaptureOutcome::RebuildNeeded) {
    if (state.errorCount % 50 == 1) log::Printf("⚠️ Capture error: {}", failure.error);
    return;
  }
  if (state.errorCount % 10 == 1) {
    log::Printf("⚠️ {} error: {} (#{})", platform::PreferredBackEnd::kTitle, failure.error, state.errorCount);
  }
  // Rebuilds at counts 1, 3, 6, 9 and so on. Success resets the count, so the next failure can
  // trigger a rebuild at once.
  if (state.errorCount == 1 || state.errorCount % 3 == 0) {
    log::Print("🔄 Reinitializing screen capturer...");
    recovery.sleep(500ms);
    if (auto rebuilt = recovery.reinitialize(); !rebuilt) {
      log::Printf("⚠️ Reinit failed: {}", rebuilt.error());
    } else {
      log::Print("✅ Screen capturer reinitialized!");
      state.errorCount = 0;
    }
  }
  // Also runs after a rebuild, whether it worked or not, which makes such a pass wait 700 ms in
  // all.
  recovery.sleep(200ms);
}

}  // namespace dravonik::stream

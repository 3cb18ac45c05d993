#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "screen/capturer.h"
#include "stream/stream_mode.h"

// The decisions of the adaptive streaming loop, kept apart from capture, encoding and sending so that each rule can
// be checked on its own: averaging, full frames, skipping unchanged frames, dropping frames under load, adapting
// frame rate, scale and quality, the status line and the pacing of capture errors. All of it runs on the streaming
// thread.
namespace dravonik::stream {

inline constexpr std::size_t kAverageWindow = 6;

// The recent CPU figures and round-trip times the mode rule averages; they outlive a streaming run.
struct AveragingWindows {
  std::vector<double> cpuAvg;
  std::vector<std::chrono::nanoseconds> rttAvg;

  // Adds a sample, keeps the last 6, and returns the mean (for the round-trip time sum / count in whole
  // nanoseconds).
  double addCPU(double percent);
  std::chrono::nanoseconds addRTT(std::chrono::nanoseconds rtt);
};

// The state of one streaming run besides its images.
struct LoopState {
  StreamSettings settings;  // frame rate 20, quality 65, scale 1.0, 50 ms tick
  StreamCaps caps;          // read from the controller's limits when the run starts
  std::int64_t sentFrames = 0;
  std::int64_t sentBytes = 0;  // JPEG or H.264 data; the full-frame marker not counted
  int errorCount = 0;          // capture, encode and write errors; reset by a successful capturer rebuild
  int dropCount = 0;           // frames dropped before encoding since the last status line
  int skipCount = 0;           // unchanged frames not sent since the last status line
  double motion = 0;           // percent of the screen area in changed tiles
  bool fullFrameDue = false;   // the next JPEG goes out as a full frame
  TimePoint fullFrameMark;
  TimePoint lastAdaptation;
  TimePoint lastStatus;
};

// The start of a run at `now` with the caps of `limits`.
LoopState NewLoopState(const StreamLimits& limits, TimePoint now);

// The share of the screen in changed regions, in percent: the sum of Width x Height over width x height x 100; 0
// without regions.
template <typename Regions>
double MotionPercent(const Regions& regions, int width, int height) {
  std::int64_t changed = 0;
  for (const auto& region : regions) changed += static_cast<std::int64_t>(region.Width) * region.Height;
  const std::int64_t area = static_cast<std::int64_t>(width) * height;
  if (changed == 0 || area <= 0) return 0;
  return static_cast<double>(changed) / static_cast<double>(area) * 100;
}

// Full frames: due when more than 5 s have passed since the last one was marked or on heavy motion (over 30 %); the
// rule then marks `now`. Returns fullFrameDue.
bool applyFullFrameRule(LoopState& state, TimePoint now);

// An unchanged screen is not sent again: true when no full frame is due, motion is below 0.1 % and a JPEG was sent
// before. The caller counts the skip.
bool shouldSkip(const LoopState& state, bool haveLastJPEG);

// Drops the frame before encoding when the send queue holds more than 16 MiB or the CPU is critical: counts the
// drop, logs a critical CPU every tenth drop, and returns true.
bool earlyDrop(LoopState& state, std::uint64_t bufferedAmount, bool criticalCPU, double cpuPercent);

// Adaptation runs in the JPEG and H.264 modes, at most every 500 ms.
bool adaptationDue(const LoopState& state, StreamMode current, TimePoint now);

// The readings one adaptation step works on.
struct AdaptationInputs {
  std::uint64_t bufferedAmount = 0;  // of the default data channel
  double lossPct = 0;
  std::chrono::nanoseconds lastRTT{};
  bool highCPU = false;
  bool criticalCPU = false;
  double cpuPercent = 0;
  bool useH264 = false;
};

struct AdaptationOutcome {
  bool changed = false;      // a value changed and settings.tickInterval follows it: reset the tick timer
  bool turnOffH264 = false;  // leave H.264 mode (critical CPU or a slow link)
};

// One adaptation step at `now`. Under congestion (queue over 8 MiB, loss over 5 %, round trip over 250 ms) or high
// CPU it lowers the scale (by 0.1 to 0.5), then the frame rate (by 4 to 12), then the quality (by 5 to 50). On a
// good link (queue under 1 MiB, no drops, loss under 1 %, round trip under 120 ms) it raises the quality (by 2),
// then the scale (by 0.05), then the frame rate (by 2), each up to its cap. One value changes per step.
AdaptationOutcome adaptStream(LoopState& state, const AdaptationInputs& inputs, TimePoint now);

// The H.264 path of one tick: encode the frame and write it to the video track.
struct H264Steps {
  std::function<Result<std::vector<std::uint8_t>>()> encode;  // empty data: the encoder skipped the frame
  std::function<Result<>(std::span<const std::uint8_t> data, std::chrono::nanoseconds duration)> write;
};

enum class H264Outcome {
  Done,    // written, skipped by the encoder (nothing to write), or refused by the track (counted); the tick is over
  Failed,  // the encoder failed or a fault escaped the path: H.264 is to be turned off and the frame sent as JPEG
};

// Encodes and writes one frame with a duration of 1 s / frame rate, counting what was sent. Errors count; an encode
// error is logged every hundredth error, as is a write error; a fault that escapes the encoder or the track is caught
// and logged.
H264Outcome sendH264(LoopState& state, const H264Steps& steps);

// The byte rate of the status line, sampled at each status step. Fields of the session: they outlive a run.
struct SendRate {
  double sendBps = 0;
  std::int64_t lastBytesSent = 0;
  TimePoint lastSendTime{};

  // At the start of a run: the first sample computes no rate.
  void restart();
  // Takes the run's byte count at `now`; the rate is computed when there was an earlier sample with bytes.
  void sample(std::int64_t sentBytes, TimePoint now);
};

// The status line is written at least 1 s apart.
bool statusDue(const LoopState& state, TimePoint now);

// The figures of a status line that are not in the loop state.
struct StatusFigures {
  StreamMode mode = StreamMode::IdleTiles;
  std::chrono::nanoseconds lastRTT{};
  double lossPct = 0;
  double cpuPercent = 0;
  double sendBps = 0;
  std::uint64_t bufferedAmount = 0;
};

// "📊 Mode:... FPS:... Q:... Scale:...% Motion:...% RTT:...ms Loss:...% CPU:...% | ...KB/f ...Mbit/s | Buf:...MB |
// Err:... Drop:... Skip:..."
std::string StatusLine(const LoopState& state, const StatusFigures& figures);

// After a status line: the drop and skip counts start again.
void statusWritten(LoopState& state, TimePoint now);

// The round-trip time in whole milliseconds, as the status line and the statistics message show it.
std::int64_t WholeMilliseconds(std::chrono::nanoseconds duration);

// What handling a capture error needs from the loop.
struct CaptureRecovery {
  std::function<Result<>()> reinitialize;                // rebuilds the capturer without forcing GDI
  std::function<void(std::chrono::milliseconds)> sleep;  // waits on the streaming thread
};

// Handles a capture that brought no frame: counts it. When the back end has to be rebuilt it logs every tenth time
// (naming the preferred back end: "⚠️ DXGI error: ..." on Windows), rebuilds the capturer on error counts 1 and
// multiples of 3 (a successful rebuild restarts the count) and then pauses 200 ms; any other failure is only logged,
// every fiftieth time.
void handleCaptureError(LoopState& state, const screen::CaptureFailure& failure, const CaptureRecovery& recovery);

}  // namespace dravonik::stream

#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "desktop/input_desktop.h"
#include "rtc/rtc.h"
#include "screen/dirty_regions.h"
#include "session/channels.h"
#include "stream/cpu_monitor.h"
#include "stream/loop_rules.h"
#include "stream/stats.h"
#include "stream/stream_mode.h"
#include "stream/video_encoding.h"
#include "stream/video_track.h"

namespace dravonik::session {

using Clock = std::chrono::steady_clock;

// What the streaming loop keeps from one connection to the next: the controller's limits, H.264 mode, the time of
// the last input, and the loop's own memory (tile detector, mode hysteresis, averages, send rate, link figures, frame
// numbers). One per process. The limits and flags are written by control messages at any time; the rest belongs to
// the streaming run, and runs never overlap (a connection's run ends before the next connection is made).
struct StreamMemory {
  stream::StreamLimits limits;
  std::atomic<bool> useH264{false};
  std::atomic<Clock::rep> lastInputTime{0};

  std::unique_ptr<screen::DirtyRegionDetector> detector;
  stream::ModeState modeState = stream::NewModeState(Clock::now());
  stream::AveragingWindows averages;
  stream::SendRate sendRate;
  stream::ConnectionStats connectionStats;
  std::uint16_t frameID = 0;

  void TouchInput() { lastInputTime = Clock::now().time_since_epoch().count(); }
};

// The streaming run of one connection: from "connected" until the connection ends, it captures the screen on a
// timer or right after a click or key press, adapts to motion, input, the send queue and load, and sends JPEG frames
// and statistics on the data channels, or H.264 on the video track while H.264 mode is on and the connection's track
// is started. It runs on a thread of its own, which Stop ends and Join waits for.
class StreamRun {
 public:
  struct Sources {
    desktop::InputDesktop& desktop;
    StreamMemory& memory;
    stream::CPUMonitor& cpu;
    const Channels& channels;
    std::function<std::shared_ptr<rtc::PeerConnection>()> peer;  // for the statistics report
    stream::VideoEncoding* video = nullptr;                      // H.264 encoding; none without an encoder
    std::function<stream::Track*()> videoTrack;                  // the connection's H.264 track, or none
  };

  explicit StreamRun(Sources sources);
  StreamRun(const StreamRun&) = delete;
  StreamRun& operator=(const StreamRun&) = delete;
  ~StreamRun();

  // startScreenStreaming on a new thread; once per run.
  void Start();
  // The loop ends at its next pass (isStreaming goes false).
  void Stop();
  // Stops and waits for the thread.
  void Join();
  bool Streaming() const { return streaming_; }

  // inputFrameTrigger: asks for a frame now (a click or a key arrived). At most one request is pending; the caller
  // never waits.
  void RequestFrame();

 private:
  struct TickTimer;
  void startScreenStreaming();
  // Waits for the next tick of `timer` or a frame request (then 10 ms more for the input to show); false once the
  // run is stopped.
  bool waitForTick(TickTimer& timer);
  void pause(std::chrono::milliseconds duration);

  Sources sources_;
  std::atomic<bool> streaming_{false};
  std::mutex mutex_;  // the request token, and waking the loop
  std::condition_variable wake_;
  bool frameRequested_ = false;
  std::thread thread_;
};

}  // namespace dravonik::session

#pragma once

#include <atomic>
#include <chrono>
#include <string_view>
#include <vector>

#include "base/json.h"

// Stream modes and the limits the controller sets. The streaming loop runs in one mode at a time; a mode brings a
// preset of frame rate, JPEG quality and scale that the loop then adapts within the controller's limits.
namespace dravonik::stream {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

enum class StreamMode : int {
  IdleTiles = 0,    // no input for over a second and a still screen: 2 frames per second at high quality
  ActiveTiles = 1,  // normal interactive use, JPEG frames
  H264 = 2,         // H.264 on the video track
};

// "idle-tiles", "active-tiles", "h264"; any other value gives "unknown".
std::string_view String(StreamMode mode);

// What the loop sends with: frame rate, JPEG quality, scale, and the tick period that follows the frame rate.
struct StreamSettings {
  int fps = 20;
  int quality = 65;
  double scale = 1.0;
  std::chrono::milliseconds tickInterval{50};

  friend bool operator==(const StreamSettings&, const StreamSettings&) = default;
};

// The tick period for a frame rate: 1000 / fps milliseconds, integer division. fps is at least 1.
std::chrono::milliseconds TickInterval(int fps);

// The preset a switch to `mode` applies.
StreamSettings ModePreset(StreamMode mode);

// The mode in force and its switches. Only the streaming thread uses it.
struct ModeState {
  StreamMode current = StreamMode::IdleTiles;
  TimePoint lastSwitch;
  Clock::duration minModeDur = std::chrono::seconds(2);
  std::vector<TimePoint> switchHistory;  // the last 10 switch times, oldest first
};

// A fresh record: idle-tiles, switched "now" (so the first change waits the full hold time).
ModeState NewModeState(TimePoint now);

// The measurements of one tick that choose the mode.
struct ModeInputs {
  Clock::duration idle{};    // since the last input event
  Clock::duration rttAvg{};  // mean round-trip time of the last ticks
  double motion = 0;         // percent of the screen area in changed tiles
  double cpuAvg = 0;         // mean CPU percent of the last ticks
  double loss = 0;           // congestion estimate in percent
  bool useH264 = false;      // H.264 mode is enabled
};

// The mode for this tick: the current one while the hold time since the last switch runs; idle-tiles for a still
// screen and an idle controller; h264 when enabled and the link and load allow it; active-tiles otherwise.
StreamMode determineMode(const ModeState& state, const ModeInputs& inputs, TimePoint now);

// Switches to `mode`: records the switch, applies the mode's preset to `settings` and logs the switch. Returns true
// when the mode changed, and then the caller resets its tick timer to settings.tickInterval. Switching to the mode in
// force changes nothing (the adapted settings stay) and returns false.
bool switchMode(ModeState& state, StreamMode mode, StreamSettings& settings, TimePoint now);

// The controller's stream limits ("set_stream_params"). Written on the control channel's callback thread and read
// by the streaming thread when a run starts, hence atomics. All 0 until the controller sends them.
struct StreamLimits {
  std::atomic<int> streamMaxQuality{0};   // below 1 means 80
  std::atomic<int> streamMaxFPS{0};       // below 1 means 30
  std::atomic<double> streamMaxScale{0};  // 0 or less means 1.0
  std::atomic<int> streamH264Kbps{0};     // the controller's H.264 bit rate wish; stored and logged only
};

// Applies a "set_stream_params" message: each of "max_quality", "max_fps" and "h264_bitrate_kbps" that is a JSON
// number is stored truncated toward zero (numbers beyond the integer range store its nearest end); a numeric
// "max_scale" is stored as it is. Other keys and values of other types leave the fields unchanged. Always logs the
// limits in force.
void handleSetStreamParams(StreamLimits& limits, const Json& message);

// The bounds the loop raises its values to, read once when a run starts.
struct StreamCaps {
  int fps = 30;
  int quality = 80;
  double scale = 1.0;

  friend bool operator==(const StreamCaps&, const StreamCaps&) = default;
};

// The caps of a run: the controller's limits, or the defaults for values it left unset (below 1, or for the scale
// not above 0); bounded by what the loop can use: at most 1000 frames per second (a 1 ms tick), quality 100 and
// scale 1.0.
StreamCaps CapsFromLimits(const StreamLimits& limits);

}  // namespace dravonik::stream

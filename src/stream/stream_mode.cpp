/*
 * Decides which stream mode applies, carries out the change and turns the controller's wishes into
 * usable bounds. On each tick determineMode only picks a mode from the measurements; switchMode
 * then records it and replaces the settings with its preset. Limits take a separate path:
 * handleSetStreamParams stores numbers with no check of their range, and CapsFromLimits applies
 * defaults and upper bounds when it reads them.
 */
#include "stream/stream_mode.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/log.h"

namespace dravonik::stream {
namespace {

constexpr std::size_t kSwitchHistoryLength = 10;
constexpr int kMaxFPSCap = 1000;  // a 1 ms tick
constexpr int kMaxQualityCap = 100;
constexpr double kMaxScaleCap = 1.0;

// A JSON number as an integer: truncated toward zero, beyond the int range its nearest end.
int truncateToInt(double value) {
  // NaN fails both comparisons below and would reach the cast, where converting it to int is
  // undefined behaviour.
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (value <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(std::trunc(value));
}

void storeIfNumber(const Json& message, const char* key, std::atomic<int>& field) {
  const auto found = message.find(key);
  if (found != message.end() && found->is_number()) field = truncateToInt(found->get<double>());
}

}  // namespace

std::string_view String(StreamMode mode) {
  switch (mode) {
    case StreamMode::IdleTiles:
      return "idle-tiles";
    case StreamMode::ActiveTiles:
      return "active-tiles";
    case StreamMode::H264:
      return "h264";
  }
  return "unknown";
}

// Raising fps to at least 1 avoids a division by zero. Above 1000 the integer division would give
// 0 ms.
std::chrono::milliseconds TickInterval(int fps) { return std::chrono::milliseconds(1000 / std::max(fps, 1)); }

StreamSettings ModePreset(StreamMode mode) {
  switch (mode) {
    case StreamMode::IdleTiles:
      return {2, 85, 1.0, TickInterval(2)};
    case StreamMode::H264:
      return {25, 70, 1.0, TickInterval(25)};
    case StreamMode::ActiveTiles:
      break;
  }
  // Active-tiles, and also any value outside the enumeration, gets this preset.
  return {20, 65, 1.0, TickInterval(20)};
}

ModeState NewModeState(TimePoint now) {
  ModeState state;
  state.lastSwitch = now;
  return state;
}

StreamMode determineMode(const ModeState& state, const ModeInputs& inputs, TimePoint now) {
  using namespace std::chrono_literals;
  // At exactly minModeDur the hold is over and the mode may change.
  if (now - state.lastSwitch < state.minModeDur) return state.current;
  // Tested before H.264, so a still, idle screen gets idle-tiles even when H.264 would be allowed.
  // The limits are strict: motion of exactly 0.3 or idle time of exactly 1 s does not qualify.
  if (inputs.motion < 0.3 && inputs.idle > 1s) return StreamMode::IdleTiles;
  if (inputs.useH264 && inputs.cpuAvg < 75 && inputs.rttAvg < 200ms && inputs.loss < 3) return StreamMode::H264;
  return StreamMode::ActiveTiles;
}

bool switchMode(ModeState& state, StreamMode mode, StreamSettings& settings, TimePoint now) {
  if (mode == state.current) return false;
  const StreamMode old = state.current;
  state.current = mode;
  state.lastSwitch = now;
  state.switchHistory.push_back(now);
  // One entry is added per switch, so dropping one is enough to hold the length at 10.
  if (state.switchHistory.size() > kSwitchHistoryLength) state.switchHistory.erase(state.switchHistory.begin());

  settings = ModePreset(mode);
  if (mode == StreamMode::H264) {
    log::Printf("🔄 Mode switch: {} -> {} (FPS:{} H.264 active)", String(old), String(mode), settings.fps);
  } else {
    log::Printf("🔄 Mode switch: {} -> {} (FPS:{} Q:{} Scale:{:.0f}%)", String(old), String(mode), settings.fps,
                settings.quality, settings.scale * 100);
  }
  return true;
}

void handleSetStreamParams(StreamLimits& limits, const Json& message) {
  if (message.is_object()) {
    storeIfNumber(message, "max_quality", limits.streamMaxQuality);
    storeIfNumber(message, "max_fps", limits.streamMaxFPS);
    storeIfNumber(message, "h264_bitrate_kbps", limits.streamH264Kbps);
    const auto scale = message.find("max_scale");
    if (scale != message.end() && scale->is_number()) limits.streamMaxScale = scale->get<double>();
  }
  log::Printf("📊 Stream params updated: Q={}% FPS={} Scale={:.0f}% H264={}kbps", limits.streamMaxQuality.load(),
              limits.streamMaxFPS.load(), limits.streamMaxScale.load() * 100, limits.streamH264Kbps.load());
}

StreamCaps CapsFromLimits(const StreamLimits& limits) {
  // Each limit is read once into a local, so the test and the min below see the same value even if
  // the controller changes it in between.
  const int fps = limits.streamMaxFPS;
  const int quality = limits.streamMaxQuality;
  const double scale = limits.streamMaxScale;
  StreamCaps caps;
  if (fps >= 1) caps.fps = std::min(fps, kMaxFPSCap);
  if (quality >= 1) caps.quality = std::min(quality, kMaxQualityCap);
  if (scale > 0) caps.scale = std::min(scale, kMaxScaleCap);
  return caps;
}

}  // namespace dravonik::stream

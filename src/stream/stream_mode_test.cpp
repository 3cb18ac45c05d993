/*
 * Tests mode choice, mode switching and the controller's limits without a real clock or stream.
 * Times are fixed points passed in as arguments, so hold times are checked to the millisecond
 * without sleeping. The tests feed determineMode and switchMode in the order a loop would, or call
 * switchMode alone to look at the settings, history and log lines it leaves. Limits are tested in
 * two halves: what a message stores, and what caps come out of stored values.
 */
#include "stream/stream_mode.h"

#include <gtest/gtest.h>

#include <limits>

#include "tests/support/log_capture.h"

namespace dravonik::stream {
namespace {

using namespace std::chrono_literals;

// An hour past the clock's zero point, so a lastSwitch left at its default would differ from it
// and be noticed.
const TimePoint kStart = TimePoint{} + 1h;

TEST(StreamMode, Texts) {
  EXPECT_EQ(String(StreamMode::IdleTiles), "idle-tiles");
  EXPECT_EQ(String(StreamMode::ActiveTiles), "active-tiles");
  EXPECT_EQ(String(StreamMode::H264), "h264");
  // The enumeration has int as its fixed underlying type, so 3 and -1 are valid values without a
  // name.
  EXPECT_EQ(String(static_cast<StreamMode>(3)), "unknown");
  EXPECT_EQ(String(static_cast<StreamMode>(-1)), "unknown");
}

// Puts each threshold on its exact value and just inside it. All the comparisons are strict:
// 199999999 ns still allows H.264 and 200 ms does not, a CPU of 74.9 passes and 75 fails.
TEST(StreamMode, ChoiceBoundaries) {
  const ModeState state = NewModeState(kStart);
  const TimePoint now = kStart + 10s;  // long past the hold time
  struct Case {
    const char* name;
    ModeInputs inputs;
    StreamMode expected;
  };
  // A busy, fast link that allows H.264; each case changes what it tests.
  const ModeInputs good{.idle = 100ms, .rttAvg = 10ms, .motion = 5, .cpuAvg = 10, .loss = 0, .useH264 = true};
  // Changes a copy, so each case differs from the good link only in what its lambda sets.
  auto with = [&](auto change) {
    ModeInputs inputs = good;
    change(inputs);
    return inputs;
  };
  const Case cases[] = {
      {"busy, good link, H.264 on", good, StreamMode::H264},
      {"still and idle", with([](ModeInputs& in) { in.motion = 0.29, in.idle = 1001ms; }), StreamMode::IdleTiles},
      {"still and idle wins over H.264", with([](ModeInputs& in) { in.motion = 0, in.idle = 1h; }),
       StreamMode::IdleTiles},
      {"motion exactly 0.3", with([](ModeInputs& in) { in.motion = 0.3, in.idle = 1h; }), StreamMode::H264},
      {"idle exactly 1 s", with([](ModeInputs& in) { in.motion = 0, in.idle = 1s; }), StreamMode::H264},
      {"H.264 off", with([](ModeInputs& in) { in.useH264 = false; }), StreamMode::ActiveTiles},
      {"H.264 just allowed", with([](ModeInputs& in) { in.cpuAvg = 74.9, in.rttAvg = 199999999ns, in.loss = 2.99; }),
       StreamMode::H264},
      {"CPU 75", with([](ModeInputs& in) { in.cpuAvg = 75; }), StreamMode::ActiveTiles},
      {"RTT exactly 200 ms", with([](ModeInputs& in) { in.rttAvg = 200ms; }), StreamMode::ActiveTiles},
      {"loss exactly 3", with([](ModeInputs& in) { in.loss = 3; }), StreamMode::ActiveTiles},
      {"H.264 off, still and idle", with([](ModeInputs& in) { in.useH264 = false, in.motion = 0.1, in.idle = 2s; }),
       StreamMode::IdleTiles},
  };
  // determineMode takes the state as const, so no case can influence the next.
  for (const Case& c : cases) EXPECT_EQ(determineMode(state, c.inputs, now), c.expected) << c.name;
}

// The hold time blocks a change until it has run in full: 1999 ms keeps the mode and 2 s releases
// it, in both directions.
TEST(StreamMode, SwitchHoldsTwoSecondsBothWays) {
  LogCapture log;
  ModeState state = NewModeState(kStart);
  // H.264 is off by default in both inputs, so the choice is between the two tile modes.
  const ModeInputs still{.idle = 5s, .motion = 0};
  const ModeInputs busy{.idle = 0s, .motion = 50};

  // The hold counts from creation too.
  EXPECT_EQ(determineMode(state, busy, kStart + 1999ms), StreamMode::IdleTiles);
  StreamSettings settings;
  const TimePoint t = kStart + 2s;
  ASSERT_EQ(determineMode(state, busy, t), StreamMode::ActiveTiles);
  ASSERT_TRUE(switchMode(state, StreamMode::ActiveTiles, settings, t));

  // This is 3999 ms after the start, long past the first hold. The mode still stays, because the
  // switch at t began a new one.
  EXPECT_EQ(determineMode(state, still, t + 1999ms), StreamMode::ActiveTiles);
  EXPECT_EQ(determineMode(state, still, t + 2s), StreamMode::IdleTiles);
}

TEST(StreamMode, SwitchAppliesThePresetAndLogs) {
  LogCapture log;
  ModeState state = NewModeState(kStart);
  // No value here appears in any preset, so a field that the switch failed to overwrite would
  // show.
  StreamSettings settings{.fps = 14, .quality = 52, .scale = 0.5, .tickInterval = 71ms};

  // switchMode does not look at the hold time, which is determineMode's concern; the times here
  // only need to be recorded.
  EXPECT_TRUE(switchMode(state, StreamMode::ActiveTiles, settings, kStart + 3s));
  EXPECT_EQ(settings, (StreamSettings{20, 65, 1.0, 50ms}));
  EXPECT_TRUE(switchMode(state, StreamMode::H264, settings, kStart + 6s));
  // The tick follows from the frame rate: 1000 / 25 = 40 ms.
  EXPECT_EQ(settings, (StreamSettings{25, 70, 1.0, 40ms}));
  EXPECT_TRUE(switchMode(state, StreamMode::IdleTiles, settings, kStart + 9s));
  EXPECT_EQ(settings, (StreamSettings{2, 85, 1.0, 500ms}));
  EXPECT_EQ(state.current, StreamMode::IdleTiles);
  EXPECT_EQ(state.lastSwitch, kStart + 9s);
  EXPECT_EQ(state.switchHistory, (std::vector<TimePoint>{kStart + 3s, kStart + 6s, kStart + 9s}));
  // The H.264 line leaves out quality and scale, and the tile lines print the scale as a
  // percentage.
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                "🔄 Mode switch: idle-tiles -> active-tiles (FPS:20 Q:65 Scale:100%)",
                                "🔄 Mode switch: active-tiles -> h264 (FPS:25 H.264 active)",
                                "🔄 Mode switch: h264 -> idle-tiles (FPS:2 Q:85 Scale:100%)",
                            }));
}

TEST(StreamMode, SwitchToTheModeInForceChangesNothing) {
  LogCapture log;
  ModeState state = NewModeState(kStart);
  StreamSettings settings{.fps = 14, .quality = 52, .scale = 0.5, .tickInterval = 71ms};
  const StreamSettings before = settings;
  // A new state is already in idle-tiles. Five seconds have passed, so it is the equal mode and
  // not the hold time that stops the switch.
  EXPECT_FALSE(switchMode(state, StreamMode::IdleTiles, settings, kStart + 5s));
  EXPECT_EQ(settings, before);
  EXPECT_EQ(state.lastSwitch, kStart);
  EXPECT_TRUE(state.switchHistory.empty());
  EXPECT_TRUE(log.Messages().empty());
}

TEST(StreamMode, SwitchHistoryKeepsTheLastTen) {
  LogCapture log;
  ModeState state = NewModeState(kStart);
  StreamSettings settings;
  // The state starts in idle-tiles and odd steps go to active-tiles, so each of the 12 calls is a
  // real switch and adds an entry.
  for (int i = 1; i <= 12; ++i) {
    switchMode(state, i % 2 ? StreamMode::ActiveTiles : StreamMode::IdleTiles, settings, kStart + i * 3s);
  }
  ASSERT_EQ(state.switchHistory.size(), 10u);
  // Of the times 3 s, 6 s, 9 s up to 36 s, the first two were dropped, which leaves 9 s as the
  // oldest.
  EXPECT_EQ(state.switchHistory.front(), kStart + 9s);
  EXPECT_EQ(state.switchHistory.back(), kStart + 36s);
}

// Numbers are cut toward zero, so 70.9 gives 70 and -5.9 gives -5, not -6. Strings, null, booleans
// and arrays are not converted and leave the field alone. Negative values are stored as they come,
// because only CapsFromLimits bounds them.
TEST(StreamLimits, SetStreamParams) {
  struct Case {
    const char* message;
    int quality, fps;
    double scale;
    int kbps;
    const char* line;
  };
  constexpr int kMax = std::numeric_limits<int>::max();
  constexpr int kMin = std::numeric_limits<int>::min();
  // Applied one after the other to the same limits.
  const Case cases[] = {
      {R"({"type":"set_stream_params","max_quality":70,"max_fps":15,"max_scale":0.75,"h264_bitrate_kbps":1500})", 70,
       15, 0.75, 1500, "📊 Stream params updated: Q=70% FPS=15 Scale=75% H264=1500kbps"},
      {R"({"type":"set_stream_params","max_fps":"20","max_scale":"1","max_quality":null,"h264_bitrate_kbps":true})", 70,
       15, 0.75, 1500, "📊 Stream params updated: Q=70% FPS=15 Scale=75% H264=1500kbps"},
      {R"({"type":"set_stream_params","max_quality":70.9,"max_fps":[24],"max_scale":0.5})", 70, 15, 0.5, 1500,
       "📊 Stream params updated: Q=70% FPS=15 Scale=50% H264=1500kbps"},
      {R"({"type":"set_stream_params","max_quality":-5.9,"max_fps":-1,"max_scale":-0.25,"h264_bitrate_kbps":0.99})", -5,
       -1, -0.25, 0, "📊 Stream params updated: Q=-5% FPS=-1 Scale=-25% H264=0kbps"},
      {R"({"type":"set_stream_params","max_quality":1e300,"max_fps":-1e300,"h264_bitrate_kbps":99999999999999999999})",
       kMax, kMin, -0.25, kMax,
       "📊 Stream params updated: Q=2147483647% FPS=-2147483648 Scale=-25% H264=2147483647kbps"},
      {R"({"type":"set_stream_params"})", kMax, kMin, -0.25, kMax,
       "📊 Stream params updated: Q=2147483647% FPS=-2147483648 Scale=-25% H264=2147483647kbps"},
  };
  // Kept across the rows, so a key that a message lacks must still show the value from an earlier
  // row.
  StreamLimits limits;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A new capture for each row, so the comparison below expects that row's single line.
    LogCapture log;
    handleSetStreamParams(limits, *DecodeJSON(c.message));
    EXPECT_EQ(limits.streamMaxQuality.load(), c.quality);
    EXPECT_EQ(limits.streamMaxFPS.load(), c.fps);
    EXPECT_EQ(limits.streamMaxScale.load(), c.scale);
    EXPECT_EQ(limits.streamH264Kbps.load(), c.kbps);
    EXPECT_EQ(log.Messages(), std::vector<std::string>{c.line});
  }
}

// A row gives quality before fps, while StreamCaps lists fps first: {70, 15, 0.75} is expected as
// {15, 70, 0.75}.
TEST(StreamLimits, CapsOfARun) {
  struct Case {
    int quality, fps;
    double scale;
    StreamCaps expected;
  };
  const Case cases[] = {
      {0, 0, 0, {30, 80, 1.0}},            // nothing sent: the defaults
      {-5, -1, -0.25, {30, 80, 1.0}},      // below 1 (scale: not above 0) means the default too
      {70, 15, 0.75, {15, 70, 0.75}},      // the controller's limits
      {1, 1, 0.01, {1, 1, 0.01}},          //
      {100, 1000, 1.0, {1000, 100, 1.0}},  // the largest that apply as they are
      {150, 1001, 1.5, {1000, 100, 1.0}},  // beyond what a frame can use
      {std::numeric_limits<int>::max(), std::numeric_limits<int>::max(), 1e300, {1000, 100, 1.0}},
  };
  for (const Case& c : cases) {
    // Fresh limits for each row, so the rows are independent of each other.
    StreamLimits limits;
    limits.streamMaxQuality = c.quality;
    limits.streamMaxFPS = c.fps;
    limits.streamMaxScale = c.scale;
    const StreamCaps caps = CapsFromLimits(limits);
    EXPECT_EQ(caps, c.expected) << c.quality << " " << c.fps << " " << c.scale;
    // The cap on fps keeps the tick period above zero: 1000 / 1000 is 1 ms, while 1000 / 1001
    // would be 0.
    EXPECT_GE(TickInterval(caps.fps).count(), 1);
  }
}

}  // namespace
}  // namespace dravonik::stream

/*
 * Checks the streaming loop's rules one by one, without a real clock, encoder, track or capturer.
 * A test typically builds a run state at a fixed time, sets a few fields, applies one rule and
 * compares the return value, the state and sometimes the exact log lines. Time is passed in as
 * offsets from a common start, and the H.264 and capture-error rules get lambdas that record what
 * was asked of them. Several tests carry one state through successive calls, so the order of their
 * lines matters: counts and marks left by one call decide the next.
 */
#include "stream/loop_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/log_capture.h"

namespace dravonik::stream {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1024 * 1024;
// One hour after the clock's epoch, so a mark that was never set (a default TimePoint) differs
// from the start of the run.
const TimePoint kStart = TimePoint{} + 1h;

LoopState startState() { return NewLoopState(StreamLimits{}, kStart); }

TEST(LoopRules, AveragingWindowsKeepSixValues) {
  AveragingWindows windows;
  // The mean divides by the number of samples held, not by the window size, so a single sample is
  // its own mean.
  EXPECT_EQ(windows.addCPU(12), 12);
  for (double cpu : {1.0, 2.0, 3.0, 4.0, 5.0}) windows.addCPU(cpu);
  EXPECT_EQ(windows.cpuAvg.size(), 6u);
  // The window was exactly full with 12, 1, 2, 3, 4, 5. Adding 6 pushes out the oldest, and 21 / 6
  // = 3.5.
  EXPECT_DOUBLE_EQ(windows.addCPU(6), 3.5);  // 12 left the window
  EXPECT_EQ(windows.cpuAvg, (std::vector<double>{1, 2, 3, 4, 5, 6}));

  // Whole nanoseconds: 1 and 2 average to 1.
  EXPECT_EQ(windows.addRTT(1ns), 1ns);
  EXPECT_EQ(windows.addRTT(2ns), 1ns);
  // These samples push out the 1 ns. The 0 ns added below then pushes out the 2 ns, leaving five
  // times 300 ms and one zero: 1500 ms / 6 = 250 ms. A zero counts as a sample like the others.
  for (int i = 0; i < 5; ++i) windows.addRTT(300ms);
  EXPECT_EQ(windows.rttAvg.size(), 6u);
  EXPECT_EQ(windows.addRTT(0ns), 250ms);
}

TEST(LoopRules, StartOfARun) {
  StreamLimits limits;
  // Only the frame rate limit is set here, so the 80 and 1.0 in the caps below come from the
  // defaults. The run still starts at 20 frames per second: a higher cap does not raise the start
  // value.
  limits.streamMaxFPS = 24;
  const LoopState state = NewLoopState(limits, kStart);
  EXPECT_EQ(state.settings, (StreamSettings{20, 65, 1.0, 50ms}));
  EXPECT_EQ(state.caps, (StreamCaps{24, 80, 1.0}));
  EXPECT_EQ(state.fullFrameMark, kStart);
  EXPECT_FALSE(state.fullFrameDue);
}

TEST(LoopRules, FullFrameAfterFiveSecondsOrHeavyMotion) {
  LoopState state = startState();
  // The first frames of a run are plain frames.
  EXPECT_FALSE(applyFullFrameRule(state, kStart));
  // The limit must be exceeded: exactly 5 s is not yet due, one nanosecond more is.
  EXPECT_FALSE(applyFullFrameRule(state, kStart + 5s));
  EXPECT_TRUE(applyFullFrameRule(state, kStart + 5s + 1ns));
  EXPECT_EQ(state.fullFrameMark, kStart + 5s + 1ns);

  // The rule returns this flag, so it is cleared by hand, standing in for the sender; left at
  // true, it would hide the result of the next check.
  state.fullFrameDue = false;  // sent
  state.motion = 30;
  // Less than 1 s has passed since the last mark, so time cannot make a frame due and motion alone
  // decides. Exactly 30 % is not heavy motion.
  EXPECT_FALSE(applyFullFrameRule(state, kStart + 6s));
  state.motion = 30.01;
  EXPECT_TRUE(applyFullFrameRule(state, kStart + 6s));
  EXPECT_EQ(state.fullFrameMark, kStart + 6s);
}

TEST(LoopRules, SkipOnlyAnUnchangedScreenAfterAFirstJPEG) {
  struct Case {
    bool fullFrameDue;
    double motion;
    bool haveLastJPEG;
    bool skip;
  };
  // The first row is skipped. The others change one condition at a time: 0.099 and 0.1 lie on
  // either side of the motion limit, then a due full frame and a missing JPEG each prevent the
  // skip.
  const Case cases[] = {
      {false, 0.0, true, true}, {false, 0.099, true, true}, {false, 0.1, true, false},
      {true, 0.0, true, false}, {false, 0.0, false, false},
  };
  for (const Case& c : cases) {
    LoopState state = startState();
    state.fullFrameDue = c.fullFrameDue;
    state.motion = c.motion;
    EXPECT_EQ(shouldSkip(state, c.haveLastJPEG), c.skip) << c.fullFrameDue << " " << c.motion << " " << c.haveLastJPEG;
  }
}

TEST(LoopRules, EarlyDropOnALongQueueOrCriticalCPU) {
  LogCapture log;
  LoopState state = startState();
  // A queue of exactly 16 MiB passes. The figure of 95 % does not drop the frame either, because
  // the flag decides and the percentage is only for the log line.
  EXPECT_FALSE(earlyDrop(state, 16 * kMiB, false, 95));
  EXPECT_TRUE(earlyDrop(state, 16 * kMiB + 1, false, 50));
  EXPECT_TRUE(log.Messages().empty());
  // These are drops 2 to 12, so just one of them logs. The value 95.25 is exact in binary and lies
  // halfway between two printed values; it comes out with the even digit, as 95.2.
  for (int i = 0; i < 11; ++i) EXPECT_TRUE(earlyDrop(state, 0, true, 95.25));
  EXPECT_EQ(state.dropCount, 12);
  // Every tenth drop logs a critical CPU, from the first: drop 1 was for the queue, so drop 11 logs.
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"⚠️ Early-drop: CPU 95.2% - skipping encode"});
}

TEST(LoopRules, AdaptationEveryHalfSecondOutsideIdleTiles) {
  const LoopState state = startState();
  // The interval counts from the start of the run and must be exceeded, so 500 ms is still too
  // early and 501 ms is enough.
  EXPECT_FALSE(adaptationDue(state, StreamMode::ActiveTiles, kStart + 500ms));
  EXPECT_TRUE(adaptationDue(state, StreamMode::ActiveTiles, kStart + 501ms));
  EXPECT_TRUE(adaptationDue(state, StreamMode::H264, kStart + 501ms));
  // Even an hour later nothing is due, so the mode rules adaptation out, not the time.
  EXPECT_FALSE(adaptationDue(state, StreamMode::IdleTiles, kStart + 1h));
}

// Runs adaptation steps and records the settings after each.
std::vector<StreamSettings> steps(LoopState& state, const AdaptationInputs& inputs, int count) {
  std::vector<StreamSettings> seen;
  for (int i = 0; i < count; ++i) {
    const StreamSettings before = state.settings;
    // The first step runs at kStart, the very moment of the last adaptation, and can still change
    // a value: adaptStream does not check the interval itself. Its caller has to ask adaptationDue
    // first.
    const AdaptationOutcome outcome = adaptStream(state, inputs, kStart + i * 1s);
    EXPECT_EQ(outcome.changed, !(state.settings == before)) << "step " << i;
    // The tick interval follows the frame rate in whole milliseconds, for example 1000 / 16 = 62.
    // A step that changes nothing leaves it as it was.
    EXPECT_EQ(state.settings.tickInterval, outcome.changed ? TickInterval(state.settings.fps) : before.tickInterval);
    // The time is marked even when no value changed, so a step without effect also uses up the
    // interval.
    EXPECT_EQ(state.lastAdaptation, kStart + i * 1s);
    seen.push_back(state.settings);
  }
  return seen;
}

TEST(LoopRules, UnderPressureScaleFallsFirstThenFrameRateThenQuality) {
  LoopState state = startState();
  // One byte over 8 MiB is the only pressure. The 13 steps are six for the scale, two for the
  // frame rate (20, 16, 12), three for the quality (65 down to 50) and two that find the floors
  // reached.
  const auto seen = steps(state, {.bufferedAmount = 8 * kMiB + 1}, 13);
  // In double arithmetic five steps of 0.1 leave the scale just above 0.5; the sixth lands on 0.5.
  EXPECT_GT(seen[4].scale, 0.5);
  // An exact comparison works because the last step is limited to the floor instead of taking off
  // another full 0.1.
  EXPECT_EQ(seen[5].scale, 0.5);
  const std::vector<StreamSettings> tail(seen.begin() + 5, seen.end());
  EXPECT_EQ(tail, (std::vector<StreamSettings>{
                      {20, 65, 0.5, 50ms},
                      {16, 65, 0.5, 62ms},
                      {12, 65, 0.5, 83ms},
                      {12, 60, 0.5, 83ms},
                      {12, 55, 0.5, 83ms},
                      {12, 50, 0.5, 83ms},
                      {12, 50, 0.5, 83ms},  // nothing left to lower
                      {12, 50, 0.5, 83ms},
                  }));
}

TEST(LoopRules, OnAGoodLinkQualityRisesFirstThenScaleThenFrameRate) {
  LoopState state = startState();
  state.settings = {12, 71, 0.5, 83ms};
  // The caps do not lie on the step grid, so the last step towards each is cut short: 75 + 2
  // becomes 76, 0.6 + 0.05 becomes 0.62, and 16 + 2 becomes 17.
  state.caps = {17, 76, 0.62};
  // Default inputs mean an empty queue, no loss and a zero round trip, which counts as a good
  // link. Three steps go to each value and the tenth changes nothing.
  const auto seen = steps(state, {}, 10);
  EXPECT_EQ(seen, (std::vector<StreamSettings>{
                      {12, 73, 0.5, 83ms},
                      {12, 75, 0.5, 83ms},
                      {12, 76, 0.5, 83ms},
                      {12, 76, 0.55, 83ms},
                      {12, 76, 0.6000000000000001, 83ms},
                      {12, 76, 0.62, 83ms},
                      {14, 76, 0.62, 71ms},
                      {16, 76, 0.62, 62ms},
                      {17, 76, 0.62, 58ms},
                      {17, 76, 0.62, 58ms},  // everything at its cap
                  }));
}

TEST(LoopRules, WhatCountsAsPressureAndAsAGoodLink) {
  struct Case {
    const char* name;
    AdaptationInputs inputs;
    int dropCount;
    int quality;  // after one step from quality 60 (scale and frame rate at their floors, caps 80)
  };
  // Pressure takes 5 off the quality and a good link adds 2. The rows with an exact limit leave 60
  // alone: between the two sets of limits lies a range where nothing is adapted.
  const Case cases[] = {
      {"queue over 8 MiB", {.bufferedAmount = 8 * kMiB + 1}, 0, 55},
      {"loss over 5", {.lossPct = 5.01}, 0, 55},
      {"round trip over 250 ms", {.lastRTT = 251ms}, 0, 55},
      {"high CPU", {.highCPU = true}, 0, 55},
      {"good link", {.bufferedAmount = kMiB - 1, .lossPct = 0.99, .lastRTT = 119ms}, 0, 62},
      {"queue exactly 8 MiB", {.bufferedAmount = 8 * kMiB}, 0, 60},
      {"loss exactly 5", {.lossPct = 5}, 0, 60},
      {"round trip exactly 250 ms", {.lastRTT = 250ms}, 0, 60},
      {"queue exactly 1 MiB", {.bufferedAmount = kMiB}, 0, 60},
      {"loss exactly 1", {.lossPct = 1}, 0, 60},
      {"round trip exactly 120 ms", {.lastRTT = 120ms}, 0, 60},
      {"a frame was dropped", {}, 1, 60},
  };
  for (const Case& c : cases) {
    LogCapture log;
    LoopState state = startState();
    // With scale and frame rate at their floors, a step under pressure goes straight to the
    // quality, so one number shows how the inputs were judged.
    state.settings = {12, 60, 0.5, 83ms};
    state.dropCount = c.dropCount;
    adaptStream(state, c.inputs, kStart + 1s);
    EXPECT_EQ(state.settings.quality, c.quality) << c.name;
  }
}

TEST(LoopRules, CPUGuardIsLoggedOnlyWithoutCongestion) {
  LogCapture log;
  LoopState state = startState();
  adaptStream(state, {.highCPU = true, .cpuPercent = 87.25}, kStart + 1s);
  // A loss of 6 % is congestion, so this step logs no CPU line although the CPU is high. It still
  // lowers the scale: 1.0, 0.9, 0.8 over the two steps.
  adaptStream(state, {.lossPct = 6, .highCPU = true, .cpuPercent = 88}, kStart + 2s);
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"🔥 CPU-guard triggered (87.2%) - reducing quality"});
  EXPECT_DOUBLE_EQ(state.settings.scale, 0.8);
}

TEST(LoopRules, H264TurnsOffOnCriticalCPUOrASlowLink) {
  struct Case {
    AdaptationInputs inputs;
    bool off;
    const char* line;
  };
  // When the CPU is critical and the link is slow, only the CPU line is logged. A round trip of
  // exactly 300 ms keeps H.264 on, and without H.264 in use there is nothing to turn off.
  const Case cases[] = {
      {{.criticalCPU = true, .cpuPercent = 95, .useH264 = true}, true, "⚠️ Auto-switch to tiles-only (CPU > 90%)"},
      {{.lastRTT = 301ms, .criticalCPU = true, .useH264 = true}, true, "⚠️ Auto-switch to tiles-only (CPU > 90%)"},
      {{.lastRTT = 301ms, .useH264 = true}, true, "⚠️ Auto-switch to tiles-only (RTT > 300ms)"},
      {{.lastRTT = 300ms, .useH264 = true}, false, nullptr},
      {{.criticalCPU = true, .useH264 = false}, false, nullptr},
  };
  for (const Case& c : cases) {
    LogCapture log;
    LoopState state = startState();
    const AdaptationOutcome outcome = adaptStream(state, c.inputs, kStart + 1s);
    EXPECT_EQ(outcome.turnOffH264, c.off) << (c.line ? c.line : "stays on");
    // The whole log is compared, so this also shows that the congestion caused by a round trip of
    // 300 ms adds no line of its own.
    EXPECT_EQ(log.Messages(), c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
  }
}

// One H.264 tick: what is written with which duration, what counts, what is logged, and when JPEG takes over.
TEST(LoopRules, H264PathWritesEncodedFramesAndHandsOverToJPEGWhenTheEncoderFails) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    const char* name;
    // Encode and write errors are logged when the new count is 1, 101 and so on: 0 and 100 before
    // the call lead to a line, 1 and 4 do not.
    int errorsBefore;
    std::function<Result<Bytes>()> encode;
    std::function<Result<>()> write;
    H264Outcome outcome;
    int written;  // frames handed to the track
    int sent;     // of which accepted
    int errorsAfter;
    std::vector<std::string> lines;
  };
  const auto frame = [] { return Result<Bytes>(Bytes{0, 0, 0, 1, 5, 6, 7}); };
  const auto accepted = [] { return Result<>(); };
  // A refused write is counted but ends the tick as Done, so H.264 stays on; a failing encoder or
  // a thrown fault gives Failed. The line about the switch and the line about a fault do not
  // follow the hundredth rule: both appear at error count 2 as well.
  const Case cases[] = {
      {"a frame", 0, frame, accepted, H264Outcome::Done, 1, 1, 0, {}},
      {"skipped by the encoder", 0, [] { return Result<Bytes>(Bytes{}); }, accepted, H264Outcome::Done, 0, 0, 0, {}},
      {"refused by the track",
       0,
       frame,
       [] { return Result<>(Fail("track not running")); },
       H264Outcome::Done,
       1,
       0,
       1,
       {"⚠️ Video track write fejl: track not running"}},
      {"refused, not the hundredth error",
       4,
       frame,
       [] { return Result<>(Fail("track not running")); },
       H264Outcome::Done,
       1,
       0,
       5,
       {}},
      {"encode error",
       100,
       [] { return Result<Bytes>(Fail("encode failed: 3")); },
       accepted,
       H264Outcome::Failed,
       0,
       0,
       101,
       {"⚠️ H.264 encode fejl: encode failed: 3", "⚠️ Auto-switch to tiles-only (H.264 encode error)"}},
      {"encode error, not the hundredth",
       1,
       [] { return Result<Bytes>(Fail("encode failed: 3")); },
       accepted,
       H264Outcome::Failed,
       0,
       0,
       2,
       {"⚠️ Auto-switch to tiles-only (H.264 encode error)"}},
      {"fault in the encoder",
       1,
       []() -> Result<Bytes> { throw std::runtime_error("access violation"); },
       accepted,
       H264Outcome::Failed,
       0,
       0,
       2,
       {"❌ PANIC i H.264 encoding: access violation"}},
      {"fault in the track",
       0,
       frame,
       []() -> Result<> { throw 42; },
       H264Outcome::Failed,
       1,
       0,
       1,
       {"❌ PANIC i H.264 encoding: unknown fault"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    LoopState state = startState();
    state.settings = ModePreset(StreamMode::H264);  // 25 frames per second
    state.errorCount = c.errorsBefore;
    int written = 0;
    // The hook counts the call before it runs the case's own write, so a write that throws still
    // counts as handed over. At 25 frames per second the duration is 1 s / 25 = 40 ms.
    const H264Outcome outcome = sendH264(state, {c.encode, [&](std::span<const std::uint8_t> data, auto duration) {
                                                   ++written;
                                                   EXPECT_EQ(data.size(), 7u);
                                                   EXPECT_EQ(duration, 40ms);
                                                   return c.write();
                                                 }});
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(written, c.written);
    // Frames and bytes count only once the track has accepted the write; a refused or throwing
    // write adds to neither.
    EXPECT_EQ(state.sentFrames, c.sent);
    EXPECT_EQ(state.sentBytes, c.sent * 7);
    EXPECT_EQ(state.errorCount, c.errorsAfter);
    EXPECT_EQ(log.Messages(), c.lines);
  }
}

// MotionPercent is a template that reads only Width and Height, so this stand-alone type will do.
// Positions are ignored, and overlapping regions would be counted twice.
struct Region {
  int X, Y, Width, Height;
};

TEST(LoopRules, MotionIsTheChangedShareOfTheScreen) {
  EXPECT_EQ(MotionPercent(std::vector<Region>{}, 1920, 1080), 0);
  // The areas are 16384 and 7168, together 23552 of 2073600 pixels, or about 1.14 %.
  EXPECT_DOUBLE_EQ(MotionPercent(std::vector<Region>{{0, 0, 128, 128}, {1792, 1024, 128, 56}}, 1920, 1080),
                   (128.0 * 128 + 128 * 56) / (1920.0 * 1080) * 100);
  EXPECT_EQ(MotionPercent(std::vector<Region>{{0, 0, 100, 50}, {0, 50, 100, 50}}, 100, 100), 100);
}

TEST(LoopRules, SendRateNeedsAnEarlierSample) {
  SendRate rate;
  // An arbitrary old rate that shows when the value is left alone: neither the restart nor the
  // first sample after it may change it.
  rate.sendBps = 123;
  rate.restart();
  rate.sample(1000, kStart);
  EXPECT_EQ(rate.sendBps, 123);  // the first sample of a run computes nothing
  // The rate is in bits per second: 125000 new bytes x 8 / 0.5 s = 2000000.
  rate.sample(126000, kStart + 500ms);
  EXPECT_DOUBLE_EQ(rate.sendBps, 2e6);
  EXPECT_EQ(rate.lastBytesSent, 126000);
  EXPECT_EQ(rate.lastSendTime, kStart + 500ms);
}

TEST(LoopRules, StatusLine) {
  LoopState state = startState();
  state.settings = {16, 60, 0.75, 62ms};
  state.motion = 12.345;
  state.sentFrames = 3;
  // 50 bytes per frame above 100 KiB, which is about 100.05 KB/f and prints as 100.0. The size is
  // the average over the whole run.
  state.sentBytes = 3 * 100 * 1024 + 150;
  state.errorCount = 1;
  state.dropCount = 2;
  state.skipCount = 3;
  // The round trip is cut to whole milliseconds (42.9 gives 42) while the CPU figure is rounded
  // (33.6 gives 34). Mbit/s counts in units of 1000000, the buffer in units of 1024 x 1024.
  const StatusFigures figures{.mode = StreamMode::ActiveTiles,
                              .lastRTT = 42900us,
                              .lossPct = 2.5,
                              .cpuPercent = 33.6,
                              .sendBps = 2.5e6,
                              .bufferedAmount = 3 * kMiB / 2};
  EXPECT_EQ(StatusLine(state, figures),
            "📊 Mode:active-tiles FPS:16 Q:60 Scale:75% Motion:12.3% RTT:42ms Loss:2.5% CPU:34% | 100.0KB/f "
            "2.5Mbit/s | Buf:1.5MB | Err:1 Drop:2 Skip:3");

  // Before the first frame there is no average to form; the line must show 0.0KB/f instead of
  // dividing by zero.
  state.sentFrames = 0;
  state.sentBytes = 0;
  EXPECT_EQ(StatusLine(state, {}),
            "📊 Mode:idle-tiles FPS:16 Q:60 Scale:75% Motion:12.3% RTT:0ms Loss:0.0% CPU:0% | 0.0KB/f 0.0Mbit/s | "
            "Buf:0.0MB | Err:1 Drop:2 Skip:3");

  EXPECT_FALSE(statusDue(state, kStart + 999ms));
  // Unlike the adaptation interval, exactly 1 s is enough here.
  EXPECT_TRUE(statusDue(state, kStart + 1s));
  statusWritten(state, kStart + 1s);
  EXPECT_EQ(state.dropCount, 0);
  EXPECT_EQ(state.skipCount, 0);
  // The error count must survive a status line, because handleCaptureError paces its rebuilds and
  // log lines by it.
  EXPECT_EQ(state.errorCount, 1);
  EXPECT_FALSE(statusDue(state, kStart + 1999ms));
}

// The loop's line for a back end that has to be rebuilt names the preferred back end of the platform.
#ifdef _WIN32
const std::string kRebuildLine = "⚠️ DXGI error: ";
#else
const std::string kRebuildLine = "⚠️ Shared-memory error: ";
#endif

// A capture whose back end has to be rebuilt. The texts of these tests do not say what to do (the failed capture's
// even reads like a DXGI one): the outcome alone decides.
screen::CaptureFailure rebuildNeeded(std::string text) {
  return {screen::CaptureOutcome::RebuildNeeded, Error(std::move(text))};
}

// A capture error handler whose rebuilds fail or succeed as the test says.
struct Recovery {
  bool rebuildWorks = false;
  int rebuilds = 0;
  std::vector<std::chrono::milliseconds> sleeps;
  // The hooks point back to this object, so it must outlive them. They read rebuildWorks when
  // called, which lets a test change it between errors, and pauses are recorded instead of waited
  // for.
  CaptureRecovery hooks() {
    return {[this]() -> Result<> {
              ++rebuilds;
              if (rebuildWorks) return {};
              return Fail("no output");
            },
            [this](std::chrono::milliseconds duration) { sleeps.push_back(duration); }};
  }
};

TEST(LoopRules, CaptureErrorsRebuildAtCountsOneAndMultiplesOfThree) {
  LogCapture log;
  LoopState state = startState();
  Recovery recovery;
  std::vector<int> rebuiltAt;
  for (int i = 1; i <= 11; ++i) {
    const int before = recovery.rebuilds;
    handleCaptureError(state, rebuildNeeded("access lost"), recovery.hooks());
    // A failed rebuild leaves the count alone, so the value read after the call is the one that
    // triggered the rebuild.
    if (recovery.rebuilds > before) rebuiltAt.push_back(state.errorCount);
  }
  EXPECT_EQ(rebuiltAt, (std::vector<int>{1, 3, 6, 9}));
  EXPECT_EQ(state.errorCount, 11);
  // Each rebuild waits 500 ms before; every error of this kind waits 200 ms after.
  EXPECT_EQ(recovery.sleeps.size(), 4u * 1 + 11u);
  // Error 1 rebuilds and so pauses twice, 500 ms and 200 ms. Error 2 does not rebuild and adds
  // only its 200 ms.
  EXPECT_EQ(recovery.sleeps[0], 500ms);
  EXPECT_EQ(recovery.sleeps[1], 200ms);
  EXPECT_EQ(recovery.sleeps[2], 200ms);

  const auto messages = log.Messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "🔄 Reinitializing screen capturer..."), 4);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "⚠️ Reinit failed: no output"), 4);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), kRebuildLine + "access lost (#1)"), 1);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), kRebuildLine + "access lost (#11)"), 1);
  // Four attempts, four failures and the two error lines at counts 1 and 11; nothing else is
  // logged.
  EXPECT_EQ(messages.size(), 10u);

  // A rebuild that works starts the count again, so the next error rebuilds at once.
  recovery.rebuildWorks = true;
  handleCaptureError(state, rebuildNeeded("access lost"), recovery.hooks());  // count 12
  EXPECT_EQ(state.errorCount, 0);
  EXPECT_EQ(log.Messages().back(), "✅ Screen capturer reinitialized!");
  const int rebuilds = recovery.rebuilds;
  // The count goes from 0 to 1, which rebuilds again, and the success sets it back to 0.
  handleCaptureError(state, rebuildNeeded("access lost"), recovery.hooks());
  EXPECT_EQ(recovery.rebuilds, rebuilds + 1);
  EXPECT_EQ(state.errorCount, 0);
}

TEST(LoopRules, FailedCapturesAreOnlyLoggedNowAndThen) {
  LogCapture log;
  LoopState state = startState();
  Recovery recovery;
  const screen::CaptureFailure failed{screen::CaptureOutcome::Failed, Error("DXGI capture failed: error -5")};
  // Lines appear at counts 1 and 51. This outcome neither rebuilds nor pauses, however often it
  // repeats, so the loop simply goes on to its next capture.
  for (int i = 0; i < 60; ++i) handleCaptureError(state, failed, recovery.hooks());
  EXPECT_EQ(state.errorCount, 60);
  EXPECT_EQ(recovery.rebuilds, 0);
  EXPECT_TRUE(recovery.sleeps.empty());
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"⚠️ Capture error: DXGI capture failed: error -5",
                                                      "⚠️ Capture error: DXGI capture failed: error -5"}));
}

}  // namespace
}  // namespace dravonik::stream

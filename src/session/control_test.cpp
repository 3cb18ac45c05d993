/*
 * Feeds JSON texts to ControlDispatch and checks what reaches its targets: injected input, pongs,
 * clipboard contents, stream memory, track state and log lines. The first fixture owns one
 * dispatch without a track or an encoder; the H.264 fixture inherits its targets and builds
 * further dispatches with the combination a test needs. Messages go in on the test's thread, but
 * clipboard writes and bit rates are applied on other threads, so the tests drain that work before
 * reading its results. The fakes' records grow over a test, so a step is judged by what it added.
 */
#include "session/control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto.h"
#include "tests/fakes/fake_clipboard.h"
#include "tests/fakes/fake_data_channel.h"
#include "tests/fakes/fake_encoder.h"
#include "tests/fakes/fake_input_injector.h"
#include "tests/fakes/fake_video_track.h"
#include "tests/support/log_capture.h"

namespace dravonik::session {

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A view into `text`, not a copy: the string must outlive its use. A temporary built from a
// literal lasts until the end of the full expression, which covers a dispatch call made in the
// same statement.
std::span<const std::uint8_t> bytes(const std::string& text) {
  return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

class ControlMessages : public testing::Test {
 protected:
  // The dispatch already exists here, but it holds `channels` by reference and so sees the two
  // channels registered now.
  ControlMessages() {
    channels.SetControl(control);
    channels.SetDefault(data);
  }
  void onControl(const std::string& text) { dispatch.OnControlChannelMessage(bytes(text)); }
  void onDefault(const std::string& text) { dispatch.OnDefaultChannelMessage(bytes(text)); }
  // Reads and clears in one step, so that a request is counted for one case and not again for the
  // next.
  bool takeFrameRequest() { return std::exchange(frameRequested, false); }

  std::vector<std::string> texts(const FakeDataChannel& channel) {
    std::vector<std::string> result;
    for (const auto& message : channel.Messages()) result.emplace_back(message.data.begin(), message.data.end());
    return result;
  }

  // Declaration order matters from here on: `desktop` refers to the injector, `sync` to `local`
  // and `channels`, and `dispatch` to nearly all of them. Members are destroyed in reverse, so the
  // dispatch goes before its targets.
  FakeInputInjector injector;
  desktop::InputDesktop desktop{injector, [](bool) { return Fail("no screen in this test"); }};
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  LocalClipboard local{[this] { return clipboard; }};
  std::shared_ptr<FakeDataChannel> control = std::make_shared<FakeDataChannel>("control");
  std::shared_ptr<FakeDataChannel> data = std::make_shared<FakeDataChannel>("data");
  Channels channels;
  ClipboardSync sync{local, channels};
  StreamMemory memory;
  bool frameRequested = false;
  // With no track and a null encoder, H.264 mode cannot be enabled through this dispatch; `files`
  // keeps its null default as well.
  ControlDispatch dispatch{
      {desktop, channels, sync, memory, [this] { frameRequested = true; }, [] { return nullptr; }, nullptr}};
};

// One row of the table below, filled by position, so a new field belongs at the end with a
// default. A null reply means that nothing may be sent on that channel.
struct Case {
  const char* channel;  // "control" or "default"
  const char* message;
  std::vector<std::string> injected;
  const char* controlReply = nullptr;
  const char* defaultReply = nullptr;
  bool inputTime = false;  // lastInputTime moves
  bool token = false;      // a frame is requested at once
  const char* logLine = nullptr;
};

// The rows run in order on one fixture, and each is judged only by what it changes. They also pin
// the differences between the channels: a ping counts as input on the control channel but not on
// the default one, clicks and keys request a frame only from the control channel, and injection
// errors are logged only for the default channel.
TEST_F(ControlMessages, EachChannelDispatchesItsMessages) {
  // Absolute positions are clamped to 1920x1080: x -5 becomes 0 and y 20000 becomes 1079. Relative
  // ones are fractions of that size: 0.25 * 1920 = 480 and 0.5 * 1080 = 540. A fractional pixel is
  // rounded, 20.5 to 21, while a scroll delta of 0.9 does nothing and 1e300 is still a single
  // step. A click moves the pointer first only when both coordinates are given, so "x":100 alone
  // just presses the button. Button names are case-sensitive.
  const Case cases[] = {
      {"control", R"({"t":"ping"})", {}, R"({"t":"pong","ts":0})", nullptr, true},
      {"control", R"({"t":"ping","ts":42.5})", {}, R"({"t":"pong","ts":42.5})", nullptr, true},
      {"control", R"({"type":"clipboard_text","content":5,"t":"key","code":"KeyA","down":true})", {}},
      {"control", R"({"type":"set_mode","mode":"h264","t":"hover"})", {}, nullptr, nullptr, true},
      {"control", R"({"t":"mouse_move","x":-5,"y":20000})", {"move 0 1079"}, nullptr, nullptr, true},
      {"control", R"({"t":"mouse_move","x":0.25,"y":0.5,"rel":true})", {"move 480 540"}, nullptr, nullptr, true},
      {"control", R"({"t":"mouse_move","x":"10","y":true})", {"move 0 0"}, nullptr, nullptr, true},
      {"control", R"({"t":"mouse_move","x":1e308,"y":-1e308})", {"move 1919 0"}, nullptr, nullptr, true},
      {"control",
       R"({"t":"mouse_click","button":"left","down":true,"x":100})",
       {"button left down"},
       nullptr,
       nullptr,
       true,
       true},
      {"control",
       R"({"t":"mouse_click","button":"middle","down":false,"x":10,"y":20.5})",
       {"move 10 21", "button center up"},
       nullptr,
       nullptr,
       true,
       true},
      {"control", R"({"t":"mouse_click","button":"Middle","down":true})", {}, nullptr, nullptr, true, true},
      {"control", R"({"t":"mouse_scroll","delta":0.9})", {}, nullptr, nullptr, true},
      {"control", R"({"t":"mouse_scroll","delta":-120})", {"scroll down"}, nullptr, nullptr, true},
      {"control", R"({"t":"mouse_scroll","delta":1e300})", {"scroll up"}, nullptr, nullptr, true},
      {"control", R"({"t":"key","code":"KeyC","down":true,"ctrl":true})", {"tap c ctrl"}, nullptr, nullptr, true, true},
      {"control", R"({"t":"key","code":"KeyC","down":false,"ctrl":true})", {}, nullptr, nullptr, true, true},
      {"control",
       R"({"t":"key","code":"NoSuchKey","down":true})",
       {"key nosuchkey down"},
       nullptr,
       nullptr,
       true,
       true},
      {"control", R"({"t":5,"x":1,"y":1})", {}},
      {"control", "not json", {}},
      {"control", "[1,2]", {}},
      {"default", R"({"t":"ping","ts":7})", {}, nullptr, R"({"t":"pong","ts":7})"},
      {"default", R"({"t":"mouse_move","x":12,"y":34})", {"move 12 34"}, nullptr, nullptr, true},
      {"default",
       R"({"t":"key","code":"ShiftLeft","down":true,"shift":true})",
       {"key shift down"},
       nullptr,
       nullptr,
       true},
      {"default",
       R"({"t":"mouse_click","button":"Middle","down":true,"x":1,"y":2})",
       {"move 1 2"},
       nullptr,
       nullptr,
       true,
       false,
       "❌ Mouse click error: unknown button: Middle"},
      {"default", R"({"t":"key","code":""})", {}, nullptr, nullptr, true, false, "Key event error: unknown key code: "},
      {"default", R"({"type":"dir_list","t":"mouse_move","x":5,"y":5})", {}},
      {"default", R"({"type":"set_stream_params","max_fps":5})", {}},
      {"default", "{oops", {}, nullptr, nullptr, false, false, "Failed to parse control event: "},
      {"default",
       R"({"type":"set_mode","mode":"tiles","bitrate":0})",
       {},
       nullptr,
       nullptr,
       false,
       false,
       "🎬 Switched to tiles-only mode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.channel) + " " + c.message);
    injector.Clear();
    const auto controlBefore = control->Messages().size(), dataBefore = data->Messages().size();
    const auto inputBefore = memory.lastInputTime.load();
    (void)takeFrameRequest();
    // Opened per row, so that a line logged by an earlier row cannot satisfy this one's check.
    LogCapture log;
    if (std::string_view(c.channel) == "control") {
      onControl(c.message);
    } else {
      onDefault(c.message);
    }
    EXPECT_EQ(injector.Calls(), c.injected);
    const auto controlSent = texts(*control), dataSent = texts(*data);
    EXPECT_EQ(controlSent.size() - controlBefore, c.controlReply != nullptr ? 1u : 0u);
    // EXPECT_EQ does not end the test when the count is wrong, so the emptiness check keeps back()
    // from running on an empty vector.
    if (c.controlReply != nullptr && !controlSent.empty()) {
      EXPECT_EQ(controlSent.back(), c.controlReply);
    }
    EXPECT_EQ(dataSent.size() - dataBefore, c.defaultReply != nullptr ? 1u : 0u);
    if (c.defaultReply != nullptr && !dataSent.empty()) {
      EXPECT_EQ(dataSent.back(), c.defaultReply);
    }
    EXPECT_EQ(memory.lastInputTime.load() != inputBefore, c.inputTime);
    EXPECT_EQ(takeFrameRequest(), c.token);
    if (c.logLine != nullptr) {
      EXPECT_THAT(log.Text(), HasSubstr(c.logLine));
    } else if (std::string_view(c.channel) == "control") {
      // Without an expected line, silence is demanded of the control channel alone; what a
      // default-channel row may log goes unchecked.
      EXPECT_THAT(log.Messages(), IsEmpty());
    }
  }
}

// First only the control channel is closed and its pong takes the default channel. Then neither is
// open, and the pings with ts 2 and 3 vanish whichever channel they came in on, leaving the single
// earlier pong.
TEST_F(ControlMessages, PingGoesToTheDefaultChannelWhenTheControlChannelIsNotOpenAndIsDroppedWithoutOne) {
  control->SetState(rtc::DataChannelState::Closed);
  onControl(R"({"t":"ping","ts":1})");
  EXPECT_THAT(texts(*data), ElementsAre(R"({"t":"pong","ts":1})"));
  data->SetState(rtc::DataChannelState::Closing);
  onControl(R"({"t":"ping","ts":2})");
  onDefault(R"({"t":"ping","ts":3})");
  EXPECT_EQ(texts(*data).size(), 1u);
  EXPECT_THAT(texts(*control), IsEmpty());
}

// The default channel goes first, while the limit is still 0. The other way round the limit would
// already be 5, and an ignored message would look like an applied one.
TEST_F(ControlMessages, StreamParametersApplyOnlyFromTheControlChannel) {
  onDefault(R"({"type":"set_stream_params","max_fps":5})");
  EXPECT_EQ(memory.limits.streamMaxFPS.load(), 0);
  onControl(R"({"type":"set_stream_params","max_fps":5})");
  EXPECT_EQ(memory.limits.streamMaxFPS.load(), 5);
}

// Covers both directions: content received from the controller must not be sent back, while text
// copied locally afterwards must be.
TEST_F(ControlMessages, ClipboardFromBothChannelsSharesOneReceiverAndIsNotEchoed) {
  LogCapture log;
  // The monitor has to be running before the contents arrive, or the check for echoes would have
  // nothing to catch.
  sync.StartMonitoring();
  onControl(R"({"type":"clipboard_text","content":"hello"})");
  onDefault(R"({"type":"clipboard_image","content":")" + platform::Base64Encode(std::vector<std::uint8_t>{1, 2, 3}) +
            R"("})");
  // Both writes are only queued by the callbacks, so the clipboard may be read once the queue is
  // empty.
  sync.Drain();
  // Written by the clipboard's own worker, not by the channels' callbacks.
  for (const auto writer : clipboard->Writers()) EXPECT_NE(writer, std::this_thread::get_id());
  EXPECT_EQ(clipboard->Content(platform::ClipboardFormat::Text), (std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(clipboard->Content(platform::ClipboardFormat::Image), (std::vector<std::uint8_t>{1, 2, 3}));
  // The monitor polls every 500 ms: after two polls nothing went back, both contents having been remembered.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_THAT(texts(*data), IsEmpty());

  clipboard->PutText("copied here");
  // Waits up to 50 * 100 ms = 5 s for the monitor's next poll and stops as soon as something was
  // sent.
  for (int i = 0; i < 50 && texts(*data).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_THAT(texts(*data), ElementsAre(R"({"content":"copied here","type":"clipboard_text"})"));
  const std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("📋 Received clipboard text from controller (5 bytes)"));
  EXPECT_THAT(text, HasSubstr("✅ Clipboard text set on agent"));
  EXPECT_THAT(text, Not(HasSubstr("✅ Clipboard image set on agent")));  // the default channel's variant is quiet
  // The monitor and the receiver each set up their own clipboard connection once.
  EXPECT_EQ(clipboard->Inits(), 2);
}

// Undecodable images leave the clipboard empty, and so does a text whose content is the number 7,
// since a field of another type counts as missing. The two channels mark the same failure with
// different prefixes, which tells their log lines apart.
TEST_F(ControlMessages, InvalidBase64ChangesNothingAndIsLoggedPerChannel) {
  LogCapture log;
  onControl(R"({"type":"clipboard_image","content":"not base64!"})");
  onDefault(R"({"type":"clipboard_image","content":"@@@@"})");
  onDefault(R"({"type":"clipboard_text","content":7})");
  // Without this wait an empty clipboard could merely mean that a write was still pending.
  sync.Drain();
  EXPECT_THAT(clipboard->Content(platform::ClipboardFormat::Image), IsEmpty());
  EXPECT_THAT(clipboard->Content(platform::ClipboardFormat::Text), IsEmpty());
  EXPECT_THAT(log.Text(), HasSubstr("❌ Failed to decode clipboard image: "));
  EXPECT_THAT(log.Text(), HasSubstr("? Failed to decode clipboard image: "));
}

// Hiding takes the pointer count below 0, and showing must bring it back to exactly 0 even though
// the screen size changed in between. The move to 5000,5000 proves that the new size is in force:
// it is clamped to 799,599, the last pixel of 800x600.
TEST_F(ControlMessages, AMouseControllerMadeForANewScreenSizeStillShowsThePointerItsPredecessorHid) {
  desktop.HidePointer();
  EXPECT_LT(injector.Count(), 0);
  desktop.ScreenResized(800, 600);
  onControl(R"({"t":"mouse_move","x":5000,"y":5000})");
  desktop.ShowPointer();
  EXPECT_EQ(injector.Count(), 0);
  EXPECT_THAT(injector.Calls(), testing::Contains("move 799 599"));
}

// H.264 mode and the encoder's bit rate, switched by "set_mode" on the default data channel.
class H264Switches : public ControlMessages {
 protected:
  // A dispatch for a connection with `track` in a process with `video` (either may be none).
  ControlDispatch dispatchWith(stream::Track* connectionTrack, stream::VideoSwitches* video) {
    // The lambda copies the pointer because the parameter is gone once this returns. The other
    // targets are the fixture's own, so every dispatch built here shares one `memory`.
    return ControlDispatch(
        {desktop, channels, sync, memory, [] {}, [connectionTrack] { return connectionTrack; }, video});
  }
  // The process's encoder: OpenH264 when it starts, else the JPEG stand-by; SetBitrate fails with `bitrateError`.
  std::unique_ptr<stream::VideoEncoding> encoding(bool openH264Starts, std::string bitrateError = "") {
    // Each encoding made here reports to the same two records, so `h264` also collects what other
    // encodings in the test did.
    auto video = std::make_unique<stream::VideoEncoding>(
        NewFakeEncoderManager(h264, standBy, openH264Starts ? "" : "openh264 cannot start", "", bitrateError));
    video->Init({.Width = 64, .Height = 48, .Bitrate = 2000, .Framerate = 30, .KeyframeInterval = 90});
    return video;
  }

  std::shared_ptr<FakeEncoder::Record> h264 = std::make_shared<FakeEncoder::Record>();
  std::shared_ptr<FakeEncoder::Record> standBy = std::make_shared<FakeEncoder::Record>();
  std::shared_ptr<FakeVideoTrack> sink = std::make_shared<FakeVideoTrack>();
  stream::Track track{sink};
  // Has the 64x48 size that the encoder is initialised with above.
  screen::RGBAImage frame{64, 48};
};

// Each row takes away exactly one of the three requirements, so its log line names the one that
// was missing.
TEST_F(H264Switches, EnablingNeedsTheTrackAndTheOpenH264Encoder) {
  struct Refusal {
    const char* name;
    bool withTrack, withEncoder, openH264Starts;
    const char* logLine;
  };
  for (const Refusal& c : {
           Refusal{"no track", false, true, true, "⚠️ Kan ikke aktivere H.264 - video track ikke oprettet"},
           Refusal{"no encoder", true, false, true,
                   "⚠️ Kan ikke aktivere H.264 - video encoder ikke initialiseret"},
           Refusal{"no OpenH264 library", true, true, false,
                   "⚠️ Kan ikke aktivere H.264 - encoder understøtter ikke H.264 (encoder: software-jpeg)"},
       }) {
    SCOPED_TRACE(c.name);
    const auto video = encoding(c.openH264Starts);
    auto refusing = dispatchWith(c.withTrack ? &track : nullptr, c.withEncoder ? video.get() : nullptr);
    LogCapture log;
    refusing.OnDefaultChannelMessage(bytes(R"({"type":"set_mode","mode":"h264"})"));
    // The closing line about the switch follows a refusal too, so the log alone does not tell
    // whether the mode is on; `useH264` and Running() do.
    EXPECT_THAT(log.Messages(), ElementsAre(c.logLine, "🎬 Switched to H.264 mode"));
    EXPECT_FALSE(memory.useH264);
    EXPECT_FALSE(track.Running());
  }
}

// Both modes run on the same track and encoder, so the second round also proves that a stopped
// track can be started again.
TEST_F(H264Switches, H264AndHybridStartTheTrackWithAKeyFrameAndTilesStopsIt) {
  const auto video = encoding(true);
  auto switches = dispatchWith(&track, video.get());
  for (const auto& [mode, switched] : {std::pair{"h264", "🎬 Switched to H.264 mode"},
                                       std::pair{"hybrid", "🎬 Switched to hybrid mode (H.264 + tiles)"}}) {
    SCOPED_TRACE(mode);
    (void)video->Encode(frame);  // the stream was already going
    LogCapture log;
    switches.OnDefaultChannelMessage(bytes(std::string(R"({"type":"set_mode","mode":")") + mode + R"("})"));
    EXPECT_THAT(log.Messages(),
                ElementsAre("🎬 Video track started", "🎬 H.264 tilstand aktiveret (encoder: openh264)", switched));
    EXPECT_TRUE(memory.useH264);
    EXPECT_TRUE(track.Running());
    (void)video->Encode(frame);
    (void)video->Encode(frame);
    const auto keyFrames = h264->KeyFrames();
    // Only the last three entries belong to this round, as the record spans both: the frame before
    // the switch, the first one after it, which must be the key frame, and the next, which must
    // not be.
    EXPECT_THAT(std::vector(keyFrames.end() - 3, keyFrames.end()), ElementsAre(false, true, false));
    EXPECT_TRUE(track.WriteFrame(std::vector<std::uint8_t>{0, 0, 0, 1, 5}, std::chrono::milliseconds(40)));

    LogCapture stopping;
    switches.OnDefaultChannelMessage(bytes(R"({"type":"set_mode","mode":"tiles"})"));
    EXPECT_THAT(stopping.Messages(),
                ElementsAre("🎬 Video track stopped", "🎬 H.264 tilstand deaktiveret (bruger JPEG tiles)",
                            "🎬 Switched to tiles-only mode"));
    EXPECT_FALSE(memory.useH264);
    const auto refused = track.WriteFrame(std::vector<std::uint8_t>{0, 0, 0, 1, 1}, std::chrono::milliseconds(40));
    // Must be an ASSERT: reading error() below is only valid when the write was refused.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "track not running");
  }
  // One accepted write in each of the two rounds makes 2.
  EXPECT_EQ(sink->Samples().size(), 2u);  // what the stopped track refused never reached the connection
}

// Runs a table of rates through a working encoder, then one whose SetBitrate fails, then none at
// all.
TEST_F(H264Switches, TheBitRateIsAPositiveWholeNumberOfKilobitsAppliedOffTheCallbackThread) {
  struct BitrateCase {
    const char* channel;
    const char* message;
    std::vector<int> applied;
  };
  // Fractions are cut off, so 2500.9 gives 2500 and 0.9 gives 0, which is not positive and is
  // dropped. A string reads as 0 and is dropped too, while 1e300 is capped at the largest int. An
  // unknown mode does not keep the rate in the same message from being applied, and the control
  // channel ignores "set_mode".
  const BitrateCase cases[] = {
      {"default", R"({"type":"set_mode","bitrate":2500.9})", {2500}},
      {"default", R"({"type":"set_mode","mode":"sideways","bitrate":300})", {300}},
      {"default", R"({"type":"set_mode","mode":"tiles","bitrate":0})", {}},
      {"default", R"({"type":"set_mode","bitrate":0.9})", {}},
      {"default", R"({"type":"set_mode","bitrate":-300})", {}},
      {"default", R"({"type":"set_mode","bitrate":"3000"})", {}},
      {"default", R"({"type":"set_mode","bitrate":1e300})", {2147483647}},
      {"control", R"({"type":"set_mode","bitrate":300})", {}},
  };
  const auto video = encoding(true);
  auto switches = dispatchWith(&track, video.get());
  for (const BitrateCase& c : cases) {
    SCOPED_TRACE(c.message);
    const auto before = h264->Bitrates().size();
    LogCapture log;
    if (std::string_view(c.channel) == "control") {
      switches.OnControlChannelMessage(bytes(c.message));
    } else {
      switches.OnDefaultChannelMessage(bytes(c.message));
    }
    // The rate is applied in the background; reading the record before this could miss it.
    video->Drain();
    const auto bitrates = h264->Bitrates();
    // Compares just the entries added since `before`, which also shows that a valid rate is
    // applied once.
    EXPECT_EQ(std::vector(bitrates.begin() + static_cast<std::ptrdiff_t>(before), bitrates.end()), c.applied);
    if (!c.applied.empty()) {
      EXPECT_THAT(log.Text(), HasSubstr(fmt::format("🎬 Video bitrate set to {} kbps", c.applied.front())));
    }
  }
  for (const auto thread : h264->bitrateThreads) EXPECT_NE(thread, std::this_thread::get_id());

  const auto refusing = encoding(true, "failed to set bitrate: -2");
  LogCapture log;
  // This dispatch is a temporary, destroyed before the Drain below, so the queued work may run
  // after it is gone.
  dispatchWith(&track, refusing.get()).OnDefaultChannelMessage(bytes(R"({"type":"set_mode","bitrate":500})"));
  refusing->Drain();
  EXPECT_THAT(log.Messages(), ElementsAre("⚠️ Failed to set bitrate: failed to set bitrate: -2"));

  // Without an encoder nothing is applied.
  dispatchWith(&track, nullptr).OnDefaultChannelMessage(bytes(R"({"type":"set_mode","bitrate":700})"));
  video->Drain();
  // `video` still writes to this record, and 700 is used nowhere else in the test, so its absence
  // shows that the message had no effect.
  EXPECT_THAT(h264->Bitrates(), Not(Contains(700)));
}

}  // namespace
}  // namespace dravonik::session

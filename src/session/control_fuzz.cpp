// Fuzz target: the controller's messages on the control channel and on the default data channel, through the whole
// dispatch (input injection, ping replies, clipboard, stream parameters, H.264 mode and bit rate) with fake targets.
// Input: the first byte picks the channel ('c' control, anything else the default data channel); the rest is one
// message.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "session/control.h"
#include "tests/fakes/fake_clipboard.h"
#include "tests/fakes/fake_data_channel.h"
#include "tests/fakes/fake_input_injector.h"
#include "tests/fakes/fake_video_track.h"
#include "tests/fuzz/fake_backend.h"

namespace dravonik::session {
namespace {

// The encoder as the switches see it: OpenH264, so that "set_mode" reaches the track.
struct OpenH264 : stream::VideoSwitches {
  std::string Name() const override { return "openh264"; }
  void RequestKeyFrame() override {}
  void SetBitrate(int) override {}
};

struct Connection {
  Connection() {
    channels.SetControl(control);
    channels.SetDefault(data);
  }

  FakeInputInjector injector;
  desktop::InputDesktop desktop{injector, [](bool) { return Fail("no screen while fuzzing"); }};
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  LocalClipboard local{[this] { return clipboard; }};
  std::shared_ptr<FakeDataChannel> control = std::make_shared<FakeDataChannel>("control");
  std::shared_ptr<FakeDataChannel> data = std::make_shared<FakeDataChannel>("data");
  Channels channels;
  ClipboardSync sync{local, channels};
  StreamMemory memory;
  std::shared_ptr<FakeVideoTrack> sink = std::make_shared<FakeVideoTrack>();
  stream::Track track{sink};
  OpenH264 video;
  ControlDispatch dispatch{{desktop, channels, sync, memory, [] {}, [this] { return &track; }, &video}};
};

}  // namespace
}  // namespace dravonik::session

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dravonik::fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  dravonik::session::Connection connection;
  const std::span message(data + 1, size - 1);
  if (data[0] == 'c') {
    connection.dispatch.OnControlChannelMessage(message);
  } else {
    connection.dispatch.OnDefaultChannelMessage(message);
  }
  return 0;
}

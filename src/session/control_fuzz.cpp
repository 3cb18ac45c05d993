// Fuzz target: the controller's messages on the control channel and on the default data channel, through the whole
// dispatch (input injection, ping replies, clipboard, stream parameters and modes) with fake targets.
// Input: the first byte picks the channel ('c' control, anything else the default data channel); the rest is one
// message.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "session/control.h"
#include "tests/fakes/fake_clipboard.h"
#include "tests/fakes/fake_data_channel.h"
#include "tests/fakes/fake_input_injector.h"
#include "tests/fuzz/fake_backend.h"

namespace dravonik::session {
namespace {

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
  ControlDispatch dispatch{{desktop, channels, sync, memory, [] {}, [] { return true; }}};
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

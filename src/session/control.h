#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/json.h"
#include "desktop/input_desktop.h"
#include "files/handler.h"
#include "session/channels.h"
#include "session/clipboard_sync.h"
#include "session/streaming.h"
#include "stream/video_encoding.h"
#include "stream/video_track.h"

// The controller's messages on the control channel and on the default data channel: one JSON object each, read
// leniently (a missing field or one of another type reads as "", 0 or false). A new kind of message is added to the
// dispatch of the channel it arrives on, below.
namespace dravonik::session {

class ControlDispatch {
 public:
  struct Targets {
    desktop::InputDesktop& desktop;  // injects on the input desktop
    const Channels& channels;        // replies (pong)
    ClipboardSync& clipboard;
    StreamMemory& stream;                        // limits, last input, H.264 mode
    std::function<void()> requestFrame;          // a click or key wants a frame at once
    std::function<stream::Track*()> videoTrack;  // the connection's H.264 track; none without one
    stream::VideoSwitches* video = nullptr;      // the process's encoder; none without one
    files::Handler* files = nullptr;             // file requests and forwarded transfer messages
  };

  explicit ControlDispatch(Targets targets);

  // One message of the control channel / of the default data channel.
  void OnControlChannelMessage(std::span<const std::uint8_t> data);
  void OnDefaultChannelMessage(std::span<const std::uint8_t> data);

  // The controller's switches of H.264 mode ("set_mode"). Enabling needs the connection's track and the OpenH264
  // encoder; it starts the track and asks for a key frame first. Disabling stops the track.
  void SetH264Mode(bool enable);
  // The encoder's bit rate in kbit/s, applied and logged in the background.
  void SetVideoBitrate(int kbps);

 private:
  void handleControlEvent(const Json& message);
  void handleInputEvent(const Json& message);
  void sendPong(const Json& message, bool controlChannelFirst);
  // Injects one input event ("t" other than "ping"); `logErrors` names the failures in the log.
  void dispatchInputEvent(const std::string& t, const Json& message, bool logErrors);
  void applyClipboard(const Json& message, bool fromControlChannel);

  Targets targets_;
};

}  // namespace dravonik::session

/*
 * Messages from the controller are decoded here and passed to the input desktop, clipboard, file
 * handler, stream settings or video encoder. Each of the two channels has its own entry point:
 * both decode the JSON and look at "type" first, and a message with no known type is treated as an
 * input event named by "t". Both routes meet in dispatchInputEvent and sendPong, but differ in
 * what they log and in which messages count as input. The handlers run on the calling channel's
 * thread, so clipboard work is only queued.
 */
#include "session/control.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include "base/json_fields.h"
#include "base/log.h"

namespace dravonik::session {
namespace {

Result<Json> decodeMessage(std::span<const std::uint8_t> data) {
  // The view borrows the bytes without copying and carries their length, since the data need not
  // end in a null.
  auto parsed = DecodeJSON(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (!parsed) return parsed;
  // Field lookups need an object, so valid JSON of another kind is refused too: [1,2] gives
  // "cannot unmarshal array into a message".
  if (!parsed->is_object()) return Failf("json: cannot unmarshal {} into a message", parsed->type_name());
  return parsed;
}

using json_fields::FlagOf;
using json_fields::IsNumber;
using json_fields::IsText;
using json_fields::NumberOf;
using json_fields::TextOf;
using json_fields::Truncated;

}  // namespace

void ControlDispatch::OnControlChannelMessage(std::span<const std::uint8_t> data) {
  auto message = decodeMessage(data);
  // Dropped without a log line, whereas the default channel logs a message it cannot parse.
  if (!message) return;
  const std::string type = TextOf(*message, "type");
  if (type == "clipboard_text") {
    if (!IsText(*message, "content")) return;
    const std::string content = TextOf(*message, "content");
    log::Printf("📋 Received clipboard text from controller ({} bytes)", content.size());
    targets_.clipboard.SetText(content, true);
  } else if (type == "clipboard_image") {
    if (!IsText(*message, "content")) return;
    log::Print("📋 Received clipboard image from controller");
    targets_.clipboard.SetImage(TextOf(*message, "content"), true);
  } else if (type == "set_stream_params") {
    // Stream parameters are recognised on this channel alone; handleControlEvent has no case for
    // them.
    stream::handleSetStreamParams(targets_.stream.limits, *message);
  } else {
    handleInputEvent(*message);
  }
}

void ControlDispatch::OnDefaultChannelMessage(std::span<const std::uint8_t> data) {
  auto message = decodeMessage(data);
  if (!message) {
    log::Printf("Failed to parse control event: {}", message.error());
    return;
  }
  handleControlEvent(*message);
}

ControlDispatch::ControlDispatch(Targets targets) : targets_(std::move(targets)) {}

// The control channel's input events and ping.
void ControlDispatch::handleInputEvent(const Json& message) {
  if (!IsText(message, "t")) return;
  const std::string t = TextOf(message, "t");
  // Comes before the ping test, so a ping on this channel counts as input activity; on the default
  // channel it does not.
  targets_.stream.TouchInput();
  // Clicks and keys tend to change the screen at once, so a frame is requested for them. "down" is
  // not looked at, so press and release both ask; moves and scrolls do not.
  if (t == "mouse_click" || t == "key") targets_.requestFrame();
  if (t == "ping") {
    sendPong(message, true);
    return;
  }
  // Must precede the dispatch, which takes the mouse and keyboard from the desktop prepared here.
  // A ping has already returned, since it injects nothing.
  targets_.desktop.PrepareInput();
  dispatchInputEvent(t, message, false);
}

// The default data channel's messages.
void ControlDispatch::handleControlEvent(const Json& message) {
  const std::string type = TextOf(message, "type");
  // "hybrid" and "h264" take the same step and differ in their log line. An unknown or missing
  // mode changes nothing, but a bitrate in the same message still applies, so
  // {"type":"set_mode","bitrate":2500} sets just the rate.
  if (type == "set_mode") {
    const std::string mode = TextOf(message, "mode");
    if (mode == "tiles") {
      SetH264Mode(false);
      log::Print("🎬 Switched to tiles-only mode");
    } else if (mode == "hybrid") {
      SetH264Mode(true);
      log::Print("🎬 Switched to hybrid mode (H.264 + tiles)");
    } else if (mode == "h264") {
      SetH264Mode(true);
      log::Print("🎬 Switched to H.264 mode");
    }
    // A rate below 1 kbit/s (after dropping the fraction) is no rate.
    if (const int bitrate = Truncated<int>(NumberOf(message, "bitrate")); bitrate > 0) SetVideoBitrate(bitrate);
    return;
  }
  if (type == "clipboard_text" || type == "clipboard_image") {
    applyClipboard(message, false);
    return;
  }
  // File requests, answered on this channel, and upload messages, handed to the file manager.
  if (type == "dir_list" || type == "drives_list" || type == "file_request") {
    // With no file handler the request is dropped and the controller gets no reply.
    if (targets_.files == nullptr) return;
    if (type == "dir_list") {
      targets_.files->OnDirListRequest(TextOf(message, "path"));
    } else if (type == "drives_list") {
      targets_.files->OnDrivesListRequest();
    } else {
      targets_.files->OnFileRequest(TextOf(message, "remotePath"));
    }
    return;
  }
  if (type == "file_transfer_start" || type == "file_chunk" || type == "file_transfer_complete" ||
      type == "file_transfer_error") {
    if (targets_.files == nullptr) return;
    // The handler takes ownership of the message as text, so the parsed object is encoded again;
    // if that fails, the message is dropped.
    if (auto text = EncodeJSON(message); text) targets_.files->OnForwardedMessage(std::move(*text));
    return;
  }
  if (!IsText(message, "t")) return;
  const std::string t = TextOf(message, "t");
  if (t == "ping") {
    // Answered before TouchInput and PrepareInput, so pings here neither count as input nor touch
    // the desktop.
    sendPong(message, false);
    return;
  }
  targets_.stream.TouchInput();
  targets_.desktop.PrepareInput();
  dispatchInputEvent(t, message, true);
}

void ControlDispatch::dispatchInputEvent(const std::string& t, const Json& message, bool logErrors) {
  const auto mouse = targets_.desktop.Mouse();
  // Returns the outcome so that each caller decides whether a failure matters. With "rel" set, x
  // and y are passed on as a relative movement, otherwise as a position.
  const auto move = [&] {
    const double x = NumberOf(message, "x"), y = NumberOf(message, "y");
    return FlagOf(message, "rel") ? mouse->MoveRelative(x, y) : mouse->Move(x, y);
  };
  if (t == "mouse_move") {
    if (auto moved = move(); !moved && logErrors) log::Printf("❌ Mouse move error: {}", moved.error());
  } else if (t == "mouse_click") {
    // The pointer goes to the click's position first. Both coordinates must be numbers: with x
    // alone, the click lands where the pointer already is. A failed move is ignored and the click
    // is still sent.
    if (IsNumber(message, "x") && IsNumber(message, "y")) (void)move();
    if (auto clicked = mouse->Click(TextOf(message, "button"), FlagOf(message, "down")); !clicked && logErrors) {
      log::Printf("❌ Mouse click error: {}", clicked.error());
    }
  } else if (t == "mouse_scroll") {
    // The fraction is dropped, so a delta of 2.9 scrolls by 2 and one of 0.5 by 0.
    if (auto scrolled = mouse->Scroll(Truncated<std::int64_t>(NumberOf(message, "delta"))); !scrolled && logErrors) {
      log::Printf("Mouse scroll error: {}", scrolled.error());
    }
  } else if (t == "key") {
    // Press and release arrive as separate messages, each carrying its own modifier flags. An
    // event name matching none of these branches is ignored.
    auto sent = targets_.desktop.Keys().SendKeyWithModifiers(TextOf(message, "code"), FlagOf(message, "down"),
                                                             FlagOf(message, "ctrl"), FlagOf(message, "shift"),
                                                             FlagOf(message, "alt"));
    if (!sent && logErrors) log::Printf("Key event error: {}", sent.error());
  }
}

void ControlDispatch::sendPong(const Json& message, bool controlChannelFirst) {
  // The sender's "ts" goes back as received, so it can measure the round trip by its own clock.
  const Json reply = {{"t", "pong"}, {"ts", NumberOf(message, "ts")}};
  auto text = EncodeJSON(reply);
  if (!text) return;
  ChannelPtr target = controlChannelFirst ? targets_.channels.Control() : nullptr;
  // Covers both cases: the default channel was wanted from the start, or the control channel is
  // missing or not open. With neither open the pong is dropped.
  if (!rtc::IsOpen(target)) target = targets_.channels.Default();
  if (rtc::IsOpen(target)) (void)target->SendText(*text);
}

void ControlDispatch::SetH264Mode(bool enable) {
  stream::Track* const track = targets_.videoTrack();
  if (!enable) {
    // The mode is cleared before the track stops, the reverse of enabling, where the track starts
    // before the mode is set. Either way the flag is not set while this function has the track
    // stopped.
    targets_.stream.useH264 = false;
    if (track != nullptr) track->Stop();
    log::Print("🎬 H.264 tilstand deaktiveret (bruger JPEG tiles)");
    return;
  }
  // This check and the two after it return before anything is changed, so a refused switch leaves
  // the current mode running.
  if (track == nullptr) {
    log::Print("⚠️ Kan ikke aktivere H.264 - video track ikke oprettet");
    return;
  }
  if (targets_.video == nullptr) {
    log::Print("⚠️ Kan ikke aktivere H.264 - video encoder ikke initialiseret");
    return;
  }
  const std::string name = targets_.video->Name();
  if (name != "openh264") {
    log::Printf("⚠️ Kan ikke aktivere H.264 - encoder understøtter ikke H.264 (encoder: {})", name);
    return;
  }
  track->Start();
  // The key frame is asked for before the streaming thread can see the mode, so that its first H.264 frame is one.
  targets_.video->RequestKeyFrame();
  targets_.stream.useH264 = true;
  log::Printf("🎬 H.264 tilstand aktiveret (encoder: {})", name);
}

void ControlDispatch::applyClipboard(const Json& message, bool fromControlChannel) {
  if (!IsText(message, "content")) return;
  const std::string content = TextOf(message, "content");
  // The caller has already limited the type to the two clipboard kinds, so whatever is not text
  // here is an image.
  if (TextOf(message, "type") == "clipboard_text") {
    targets_.clipboard.SetText(content, fromControlChannel);
  } else {
    targets_.clipboard.SetImage(content, fromControlChannel);
  }
}

void ControlDispatch::SetVideoBitrate(int kbps) {
  if (targets_.video != nullptr) targets_.video->SetBitrate(kbps);
}

}  // namespace dravonik::session

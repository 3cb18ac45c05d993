#include "session/control.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include "base/log.h"

namespace dravonik::session {
namespace {

Result<Json> decodeMessage(std::span<const std::uint8_t> data) {
  auto parsed = DecodeJSON(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (!parsed) return parsed;
  if (!parsed->is_object()) return Failf("json: cannot unmarshal {} into a message", parsed->type_name());
  return parsed;
}

const Json* field(const Json& message, const char* key) {
  const auto found = message.find(key);
  return found != message.end() ? &*found : nullptr;
}

std::string textOf(const Json& message, const char* key) {
  const Json* value = field(message, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

bool isText(const Json& message, const char* key) {
  const Json* value = field(message, key);
  return value != nullptr && value->is_string();
}

bool isNumber(const Json& message, const char* key) {
  const Json* value = field(message, key);
  return value != nullptr && value->is_number();
}

double numberOf(const Json& message, const char* key) {
  const Json* value = field(message, key);
  return value != nullptr && value->is_number() ? value->get<double>() : 0.0;
}

bool flagOf(const Json& message, const char* key) {
  const Json* value = field(message, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

// Truncated toward zero; values beyond the integer's range take its nearest end.
template <typename Int>
Int truncated(double value) {
  if (std::isnan(value)) return 0;
  if (value <= static_cast<double>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
  if (value >= static_cast<double>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
  return static_cast<Int>(value);  // the conversion drops the fraction
}

}  // namespace

void ControlDispatch::OnControlChannelMessage(std::span<const std::uint8_t> data) {
  auto message = decodeMessage(data);
  if (!message) return;
  const std::string type = textOf(*message, "type");
  if (type == "clipboard_text") {
    if (!isText(*message, "content")) return;
    const std::string content = textOf(*message, "content");
    log::Printf("📋 Received clipboard text from controller ({} bytes)", content.size());
    targets_.clipboard.SetText(content, true);
  } else if (type == "clipboard_image") {
    if (!isText(*message, "content")) return;
    log::Print("📋 Received clipboard image from controller");
    targets_.clipboard.SetImage(textOf(*message, "content"), true);
  } else if (type == "set_stream_params") {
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
  if (!isText(message, "t")) return;
  const std::string t = textOf(message, "t");
  targets_.stream.TouchInput();
  if (t == "mouse_click" || t == "key") targets_.requestFrame();
  if (t == "ping") {
    sendPong(message, true);
    return;
  }
  targets_.desktop.PrepareInput();
  dispatchInputEvent(t, message, false);
}

// The default data channel's messages.
void ControlDispatch::handleControlEvent(const Json& message) {
  const std::string type = textOf(message, "type");
  if (type == "set_mode") {
    const std::string mode = textOf(message, "mode");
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
    if (const int bitrate = truncated<int>(numberOf(message, "bitrate")); bitrate > 0) SetVideoBitrate(bitrate);
    return;
  }
  if (type == "clipboard_text" || type == "clipboard_image") {
    applyClipboard(message, false);
    return;
  }
  // File requests and transfers belong to the file manager, which this agent does not offer yet.
  static constexpr std::string_view kFileTypes[] = {"dir_list",           "drives_list",
                                                    "file_request",       "file_transfer_start",
                                                    "file_chunk",         "file_transfer_complete",
                                                    "file_transfer_error"};
  for (std::string_view fileType : kFileTypes) {
    if (type == fileType) return;
  }
  if (!isText(message, "t")) return;
  const std::string t = textOf(message, "t");
  if (t == "ping") {
    sendPong(message, false);
    return;
  }
  targets_.stream.TouchInput();
  targets_.desktop.PrepareInput();
  dispatchInputEvent(t, message, true);
}

void ControlDispatch::dispatchInputEvent(const std::string& t, const Json& message, bool logErrors) {
  const auto mouse = targets_.desktop.Mouse();
  const auto move = [&] {
    const double x = numberOf(message, "x"), y = numberOf(message, "y");
    return flagOf(message, "rel") ? mouse->MoveRelative(x, y) : mouse->Move(x, y);
  };
  if (t == "mouse_move") {
    if (auto moved = move(); !moved && logErrors) log::Printf("❌ Mouse move error: {}", moved.error());
  } else if (t == "mouse_click") {
    if (isNumber(message, "x") && isNumber(message, "y")) (void)move();
    if (auto clicked = mouse->Click(textOf(message, "button"), flagOf(message, "down")); !clicked && logErrors) {
      log::Printf("❌ Mouse click error: {}", clicked.error());
    }
  } else if (t == "mouse_scroll") {
    if (auto scrolled = mouse->Scroll(truncated<std::int64_t>(numberOf(message, "delta"))); !scrolled && logErrors) {
      log::Printf("Mouse scroll error: {}", scrolled.error());
    }
  } else if (t == "key") {
    auto sent = targets_.desktop.Keys().SendKeyWithModifiers(textOf(message, "code"), flagOf(message, "down"),
                                                             flagOf(message, "ctrl"), flagOf(message, "shift"),
                                                             flagOf(message, "alt"));
    if (!sent && logErrors) log::Printf("Key event error: {}", sent.error());
  }
}

void ControlDispatch::sendPong(const Json& message, bool controlChannelFirst) {
  const Json reply = {{"t", "pong"}, {"ts", numberOf(message, "ts")}};
  auto text = EncodeJSON(reply);
  if (!text) return;
  ChannelPtr target = controlChannelFirst ? targets_.channels.Control() : nullptr;
  if (!rtc::IsOpen(target)) target = targets_.channels.Default();
  if (rtc::IsOpen(target)) (void)target->SendText(*text);
}

void ControlDispatch::SetH264Mode(bool enable) {
  stream::Track* const track = targets_.videoTrack();
  if (!enable) {
    targets_.stream.useH264 = false;
    if (track != nullptr) track->Stop();
    log::Print("🎬 H.264 tilstand deaktiveret (bruger JPEG tiles)");
    return;
  }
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
  if (!isText(message, "content")) return;
  const std::string content = textOf(message, "content");
  if (textOf(message, "type") == "clipboard_text") {
    targets_.clipboard.SetText(content, fromControlChannel);
  } else {
    targets_.clipboard.SetImage(content, fromControlChannel);
  }
}

void ControlDispatch::SetVideoBitrate(int kbps) {
  if (targets_.video != nullptr) targets_.video->SetBitrate(kbps);
}

}  // namespace dravonik::session

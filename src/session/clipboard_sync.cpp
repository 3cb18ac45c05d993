#include "base/log.h"
#include "platform/crypto.h"
#include "session/manager.h"

namespace dravonik::session {
std::shared_ptr<clipboard::Receiver> Manager::clipboardReceiver() {
  std::lock_guard lock(clipboardMutex_);
  if (!clipboardReceiver_) clipboardReceiver_ = std::make_shared<clipboard::Receiver>(newClipboard_());
  return clipboardReceiver_;
}

void Manager::startClipboardMonitoring() {
  auto monitor = std::make_shared<clipboard::Monitor>(newClipboard_());
  monitor->onTextChange = [this](const std::string& text) { sendClipboardText(text); };
  monitor->onImageChange = [this](const std::vector<std::uint8_t>& png) { sendClipboardImage(png); };
  std::shared_ptr<clipboard::Monitor> previous;
  {
    std::lock_guard lock(clipboardMutex_);
    previous = std::exchange(clipboardMonitor_, monitor);
  }
  // The replaced monitor waits for its polling thread as it ends; that happens on a task of its own, not on the
  // channel's event thread.
  if (previous) {
    previous->Stop();
    spawn([previous = std::move(previous)]() mutable { previous.reset(); });
  }
  if (auto started = monitor->Start(); !started) {
    log::Printf("❌ Failed to start clipboard monitor: {}", started.error());
  }
}

void Manager::stopClipboardMonitoring() {
  std::shared_ptr<clipboard::Monitor> monitor;
  {
    std::lock_guard lock(clipboardMutex_);
    monitor = std::move(clipboardMonitor_);
  }
  if (monitor) monitor->Stop();
}

void Manager::sendClipboardText(const std::string& text) {
  const auto channel = defaultChannel();
  if (!rtc::IsOpen(channel)) return;
  auto encoded = EncodeJSON(Json{{"type", "clipboard_text"}, {"content", text}});
  if (!encoded) {
    log::Printf("❌ Failed to marshal clipboard text: {}", encoded.error());
    return;
  }
  if (auto sent = channel->SendText(*encoded); !sent) log::Printf("❌ Failed to send clipboard text: {}", sent.error());
}

void Manager::sendClipboardImage(const std::vector<std::uint8_t>& png) {
  const auto channel = defaultChannel();
  if (!rtc::IsOpen(channel)) return;
  auto encoded = EncodeJSON(Json{{"type", "clipboard_image"}, {"content", platform::Base64Encode(png)}});
  if (!encoded) {
    log::Printf("❌ Failed to marshal clipboard image: {}", encoded.error());
    return;
  }
  if (auto sent = channel->SendText(*encoded); !sent) log::Printf("❌ Failed to send clipboard image: {}", sent.error());
}

std::shared_ptr<clipboard::Monitor> Manager::currentClipboardMonitor() {
  std::lock_guard lock(clipboardMutex_);
  return clipboardMonitor_;
}

void Manager::handleClipboardText(const std::string& text) { setClipboardText(text, true); }

void Manager::handleClipboardImage(const std::string& content) { setClipboardImage(content, true); }

void Manager::applyClipboardFromDefaultChannel(const Json& message) {
  const auto content = message.find("content");
  if (content == message.end() || !content->is_string()) return;
  const std::string& text = content->get_ref<const std::string&>();
  if (const auto type = message.find("type"); type != message.end() && *type == "clipboard_text") {
    setClipboardText(text, false);
  } else {
    setClipboardImage(text, false);
  }
}

// The control channel's messages are reported with a sign and a success line; the default channel's quietly.
void Manager::setClipboardText(const std::string& text, bool controlChannel) {
  if (auto set = clipboardReceiver()->SetText(text); !set) {
    log::Printf("{} Failed to set clipboard text on agent: {}", controlChannel ? "❌" : "?", set.error());
    return;
  }
  if (controlChannel) log::Print("✅ Clipboard text set on agent");
  if (auto monitor = currentClipboardMonitor()) monitor->RememberText(text);
}

void Manager::setClipboardImage(const std::string& content, bool controlChannel) {
  const char* sign = controlChannel ? "❌" : "?";
  auto image = platform::Base64Decode(content);
  if (!image) {
    log::Printf("{} Failed to decode clipboard image: {}", sign, image.error());
    return;
  }
  auto stored = clipboardReceiver()->SetImage(*image);
  if (!stored) {
    log::Printf("{} Failed to set clipboard image on agent: {}", sign, stored.error());
    return;
  }
  if (controlChannel) log::Print("✅ Clipboard image set on agent");
  // What the clipboard now holds (a PNG is stored encoded afresh) is what the next poll reads: remembering it keeps
  // the controller's own image from coming back.
  if (auto monitor = currentClipboardMonitor()) monitor->RememberImage(*stored);
}

}  // namespace dravonik::session

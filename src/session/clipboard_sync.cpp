/*
 * Local clipboard changes go out as JSON on the default data channel, and what the controller
 * sends is written to the local clipboard by a worker thread. Channel callbacks hand content to
 * post, and the worker decodes it, writes it and tells the current monitor what it wrote. mutex_
 * guards the monitors and the worker, and is released before anything that waits. Stop is final: a
 * monitor started or a job posted after it is dropped.
 */
#include "session/clipboard_sync.h"

#include <future>

#include "base/log.h"
#include "clipboard/digest.h"
#include "platform/crypto.h"
#include "platform/image_codec.h"

namespace dravonik::session {

LocalClipboard::LocalClipboard(Factory newClipboard) : newClipboard_(std::move(newClipboard)) {}

std::shared_ptr<clipboard::Receiver> LocalClipboard::Receiver() {
  // The check and the creation share one lock, so two connections writing for the first time at
  // once still get the same receiver.
  std::lock_guard lock(mutex_);
  if (!receiver_) receiver_ = std::make_shared<clipboard::Receiver>(newClipboard_());
  return receiver_;
}

ClipboardSync::ClipboardSync(LocalClipboard& local, const Channels& channels) : local_(local), channels_(channels) {}

ClipboardSync::~ClipboardSync() { Stop(); }

void ClipboardSync::StartMonitoring() {
  auto monitor = std::make_shared<clipboard::Monitor>(local_.Open(), local_.SeenImage());
  // The callbacks are set before the monitor is published or started, so its first change already
  // finds them.
  monitor->onTextChange = [this](const std::string& text) { sendText(text); };
  monitor->onImageChange = [this](const std::vector<std::uint8_t>& png) { sendImage(png); };
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    if (monitor_) {
      monitor_->Stop();
      retired_.push_back(std::move(monitor_));
    }
    monitor_ = monitor;
  }
  // Set up on the worker; a monitor stopped before that (its channel closed at once) does not start.
  post([monitor] {
    if (auto started = monitor->Start(); !started) {
      log::Printf("❌ Failed to start clipboard monitor: {}", started.error());
    }
  });
}

void ClipboardSync::StopMonitoring() {
  if (auto monitor = current()) monitor->Stop();
}

void ClipboardSync::Stop() {
  std::vector<std::shared_ptr<clipboard::Monitor>> monitors;
  std::unique_ptr<SerialQueue> worker;
  {
    // The waiting happens outside this lock: a queued applyText or applyImage calls current(),
    // which needs mutex_, so joining the worker while holding it would deadlock.
    std::lock_guard lock(mutex_);
    stopped_ = true;
    monitors.swap(retired_);
    // The move leaves monitor_ empty, so jobs still queued write the clipboard but find no monitor
    // to inform.
    if (monitor_) monitors.push_back(std::move(monitor_));
    worker.swap(worker_);
  }
  for (auto& monitor : monitors) monitor->Stop();
  worker.reset();    // finishes what the controller sent, then joins
  monitors.clear();  // each joins its polling thread as it goes
}

void ClipboardSync::post(std::function<void()> job) {
  // Takes the non-recursive mutex_ itself, so callers must have released it; StartMonitoring posts
  // after its locked block.
  std::lock_guard lock(mutex_);
  if (worker_) worker_->Post(std::move(job));
}

void ClipboardSync::Drain() {
  std::promise<void> done;
  auto finished = done.get_future();
  {
    std::lock_guard lock(mutex_);
    if (!worker_) return;
    // Jobs run in order, so this one running means the earlier ones are done. The reference to
    // done stays valid because Drain waits for the job before returning.
    worker_->Post([&done] { done.set_value(); });
  }
  finished.wait();
}

std::shared_ptr<clipboard::Monitor> ClipboardSync::current() {
  std::lock_guard lock(mutex_);
  return monitor_;
}

void ClipboardSync::sendText(const std::string& text) {
  const auto channel = channels_.Default();
  if (!rtc::IsOpen(channel)) return;
  auto encoded = EncodeJSON(Json{{"type", "clipboard_text"}, {"content", text}});
  if (!encoded) {
    log::Printf("❌ Failed to marshal clipboard text: {}", encoded.error());
    return;
  }
  if (auto sent = channel->SendText(*encoded); !sent) log::Printf("❌ Failed to send clipboard text: {}", sent.error());
}

void ClipboardSync::sendImage(const std::vector<std::uint8_t>& png) {
  const auto channel = channels_.Default();
  if (!rtc::IsOpen(channel)) return;
  // JSON cannot carry raw bytes, and Base64 turns every 3 into 4 characters: a 300,000-byte PNG
  // becomes 400,000 characters of content.
  auto encoded = EncodeJSON(Json{{"type", "clipboard_image"}, {"content", platform::Base64Encode(png)}});
  if (!encoded) {
    log::Printf("❌ Failed to marshal clipboard image: {}", encoded.error());
    return;
  }
  if (auto sent = channel->SendText(*encoded); !sent) log::Printf("❌ Failed to send clipboard image: {}", sent.error());
}

void ClipboardSync::SetText(std::string text, bool fromControlChannel) {
  // The job owns the text because it runs after the channel callback has returned; this stays
  // valid because Stop joins the worker.
  post([this, text = std::move(text), fromControlChannel] { applyText(text, fromControlChannel); });
}

void ClipboardSync::SetImage(std::string base64, bool fromControlChannel) {
  post([this, base64 = std::move(base64), fromControlChannel] { applyImage(base64, fromControlChannel); });
}

void ClipboardSync::applyText(const std::string& text, bool fromControlChannel) {
  if (auto set = local_.Receiver()->SetText(text); !set) {
    log::Printf("{} Failed to set clipboard text on agent: {}", fromControlChannel ? "❌" : "?", set.error());
    return;
  }
  if (fromControlChannel) log::Print("✅ Clipboard text set on agent");
  if (auto monitor = current()) monitor->RememberText(text);
}

void ClipboardSync::applyImage(const std::string& base64, bool fromControlChannel) {
  const char* sign = fromControlChannel ? "❌" : "?";
  auto image = platform::Base64Decode(base64);
  if (!image) {
    log::Printf("{} Failed to decode clipboard image: {}", sign, image.error());
    return;
  }
  auto stored = local_.Receiver()->SetImage(*image);
  if (!stored) {
    log::Printf("{} Failed to set clipboard image on agent: {}", sign, stored.error());
    return;
  }
  if (fromControlChannel) log::Print("✅ Clipboard image set on agent");
  // What the clipboard now holds (a PNG is stored encoded afresh) is what the next poll reads: remembering it keeps
  // the controller's own image from coming back to it, and a monitor of a later connection sends it on as it stands.
  if (auto monitor = current()) monitor->RememberImage(*stored);
  const auto size = platform::ReadImageSize(*stored);
  // An image whose size cannot be read takes the same branch as one of unacceptable size: its hash
  // is recorded, without the bytes.
  if (size && !platform::UnacceptableSize(size->width, size->height)) {
    local_.SeenImage()->Converted(clipboard::hashBytes(*stored), *stored);
  } else {
    local_.SeenImage()->Refused(clipboard::hashBytes(*stored));
  }
}

}  // namespace dravonik::session

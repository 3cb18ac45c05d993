/*
 * Polls the clipboard on a background thread and reports new content through two callbacks. The
 * loop calls checkClipboard, which handles the text first and then passes on to checkImage; that
 * hashes the raw bytes, asks the shared SeenImage for an earlier outcome and converts only when
 * there is none. stopMutex_ guards the stop and running flags and hashMutex_ the last digests.
 * Neither is held during a clipboard read, a conversion or a callback, so keep slow work outside
 * them.
 */
#include "clipboard/monitor.h"

#include <chrono>
#include <string_view>

#include "base/log.h"
#include "clipboard/digest.h"
#include "clipboard/png.h"

namespace dravonik::clipboard {

std::optional<SeenImage::Outcome> SeenImage::Find(const std::string& digest) const {
  std::lock_guard lock(mutex_);
  // An empty digest means that hashing failed, and digest_ also starts out empty, so the two must
  // not count as a match.
  if (digest.empty() || digest != digest_) return std::nullopt;
  return outcome_;
}

void SeenImage::Converted(std::string digest, std::vector<std::uint8_t> png) {
  std::lock_guard lock(mutex_);
  digest_ = std::move(digest);
  outcome_ = {.refused = false, .png = std::move(png)};
}

void SeenImage::Refused(std::string digest) {
  std::lock_guard lock(mutex_);
  digest_ = std::move(digest);
  outcome_ = {.refused = true, .png = {}};
}

Monitor::Monitor(std::shared_ptr<platform::Clipboard> clipboard, std::shared_ptr<SeenImage> seenImage)
    : clipboard_(std::move(clipboard)), seenImage_(std::move(seenImage)) {}

Monitor::~Monitor() {
  {
    // Set under the mutex that the waiting thread uses to test the flag, so the notification
    // cannot fall between its test and its wait.
    std::lock_guard lock(stopMutex_);
    stopped_ = true;
  }
  stopChan_.notify_all();
  // Destroying a std::thread that is still joinable ends the program. A poll under way, callback
  // included, finishes first.
  if (thread_.joinable()) thread_.join();
}

Result<> Monitor::Start() {
  {
    std::lock_guard lock(stopMutex_);
    if (running_ || stopped_) return {};
  }
  if (auto ready = clipboard_->Init(); !ready) return ready;
  {
    // Init ran without the lock, so the flags are tested again: a Stop that came meanwhile must
    // keep the thread from starting.
    std::lock_guard lock(stopMutex_);
    if (running_ || stopped_) return {};
    running_ = true;
  }
  thread_ = std::thread([this] { monitorLoop(); });
  log::Print("📋 Clipboard monitor started");
  return {};
}

void Monitor::Stop() {
  {
    std::lock_guard lock(stopMutex_);
    stopped_ = true;  // also before Start: it will not start any more
    if (!running_) return;
    running_ = false;
  }
  stopChan_.notify_all();
  log::Print("📋 Clipboard monitor stopped");
}

void Monitor::RememberText(std::string_view text) {
  // Hashed before the lock is taken, so a long text does not hold up a poll that needs the
  // digests.
  std::string hash = hashString(text);
  std::lock_guard lock(hashMutex_);
  lastTextHash_ = std::move(hash);
}

void Monitor::RememberImage(std::span<const std::uint8_t> image) {
  std::string hash = hashBytes(image);
  std::lock_guard lock(hashMutex_);
  lastImageHash_ = std::move(hash);
}

bool Monitor::stopRequested() {
  std::lock_guard lock(stopMutex_);
  return stopped_;
}

void Monitor::monitorLoop() {
  constexpr auto kPeriod = std::chrono::milliseconds(500);
  auto next = std::chrono::steady_clock::now() + kPeriod;
  for (;;) {
    {
      std::unique_lock lock(stopMutex_);
      // Returns true on a stop and false once the time is reached. The flag is tested before
      // waiting, so an earlier stop is noticed at once.
      if (stopChan_.wait_until(lock, next, [this] { return stopped_; })) return;
    }
    checkClipboard();
    // A slow poll skips the ticks it overran, as a ticker drops the ticks nobody took.
    const auto now = std::chrono::steady_clock::now();
    // With a poll due at 500 ms that ends at 1700 ms, next moves through 1000 and 1500 to 2000.
    next += kPeriod;
    while (next <= now) next += kPeriod;
  }
}

// Returns true when the text recorded is new, and records it.
static bool replaceIfNew(std::mutex& mutex, std::string& last, std::string hash) {
  // Comparing and storing under one lock keeps a Remember call on another thread from slipping in
  // between.
  std::lock_guard lock(mutex);
  if (hash == last) return false;
  last = std::move(hash);
  return true;
}

void Monitor::checkClipboard() {
  if (stopRequested()) return;
  const std::vector<std::uint8_t> textBytes = clipboard_->Read(platform::ClipboardFormat::Text);
  if (!textBytes.empty()) {
    // Recorded before the size check, so a text that is too large is reported once.
    if (replaceIfNew(hashMutex_, lastTextHash_, hashBytes(textBytes))) {
      const std::string_view text(reinterpret_cast<const char*>(textBytes.data()), textBytes.size());
      if (text.size() > kMaxTextBytes) {
        log::Print("⚠️ Clipboard text too large (>10MB), skipping");
        return;
      }
      // The length only: what people copy includes passwords.
      log::Printf("📋 Text clipboard changed ({} bytes)", text.size());
      if (stopRequested()) return;
      if (onTextChange) {
        onTextChange(std::string(text));
      } else {
        log::Print("⚠️ No text change callback set!");
      }
    }
  }
  // Asked again because the text callback may have taken long or stopped the monitor itself.
  if (!stopRequested()) checkImage();
}

void Monitor::checkImage() {
  const std::vector<std::uint8_t> image = clipboard_->Read(platform::ClipboardFormat::Image);
  if (image.empty() || !onImageChange) return;
  // Told apart by its raw bytes before anything is decoded; what became of it is looked up before it is decoded.
  const std::string digest = hashBytes(image);
  // Recorded before the conversion, so an image that fails is not tried again at the next poll.
  if (!replaceIfNew(hashMutex_, lastImageHash_, digest)) return;
  std::vector<std::uint8_t> png;
  if (auto known = seenImage_->Find(digest)) {
    if (known->refused) return;  // reported when it was refused
    png = std::move(known->png);
  } else if (image.size() > kMaxImageBytes) {
    log::Print("⚠️ Clipboard image too large (>50MB), skipping");
    seenImage_->Refused(digest);
    return;
  } else {
    // Fails only for too many pixels or a failing encoder; undecodable bytes come back as a
    // success.
    auto converted = convertImageToPNG(image);
    if (!converted) {
      log::Printf("❌ Failed to convert image: {}", converted.error());
      seenImage_->Refused(digest);
      return;
    }
    png = std::move(*converted);
    // Stored ahead of the stop check below, so a conversion finished after a stop still serves the
    // next connection.
    seenImage_->Converted(digest, png);
  }
  if (stopRequested()) return;
  log::Printf("📋 Image clipboard changed ({} bytes)", png.size());
  onImageChange(png);
}

}  // namespace dravonik::clipboard

/*
 * Stores received text and images in the local clipboard. Both setters hold one lock for the whole
 * call and begin with ensureInit, so set-up and writes run one at a time, and a write is logged
 * only after it succeeded.
 */
#include "clipboard/receiver.h"

#include "base/log.h"
#include "platform/image_codec.h"

namespace dravonik::clipboard {

// The caller must hold mutex_, which guards the flag. The flag is set only after Init succeeds, so
// a failure is retried at the next call.
Result<> Receiver::ensureInit() {
  if (initialized_) return {};
  if (auto ready = clipboard_->Init(); !ready) return ready;
  initialized_ = true;
  log::Print("?? Clipboard receiver (agent) initialized");
  return {};
}

Result<> Receiver::SetText(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (auto ready = ensureInit(); !ready) return ready;
  // A write that fails is reported, so the caller does not announce a clipboard it did not set.
  if (auto written = clipboard_->Write(platform::ClipboardFormat::Text,
                                       std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      !written) {
    return written;
  }
  log::Printf("?? Agent clipboard updated with text ({} bytes)", text.size());
  return {};
}

Result<std::vector<std::uint8_t>> Receiver::SetImage(std::span<const std::uint8_t> image) {
  std::lock_guard lock(mutex_);
  if (auto ready = ensureInit(); !ready) return std::unexpected(ready.error());
  // A failure here is no error; it selects the raw path.
  auto picture = platform::DecodePNG(image);
  if (!picture) {
    if (auto written = clipboard_->Write(platform::ClipboardFormat::Image, image); !written) {
      return std::unexpected(written.error());
    }
    log::Printf("?? Agent clipboard set with raw image ({} bytes)", image.size());
    return std::vector<std::uint8_t>(image.begin(), image.end());
  }
  auto png = platform::EncodePNG(*picture);
  // Nothing has been written yet, so the clipboard keeps its old content.
  if (!png) return std::unexpected(png.error());
  if (auto written = clipboard_->Write(platform::ClipboardFormat::Image, *png); !written) {
    return std::unexpected(written.error());
  }
  log::Printf("?? Agent clipboard updated with image ({} bytes)", png->size());
  return png;
}

}  // namespace dravonik::clipboard

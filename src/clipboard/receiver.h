#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/clipboard.h"

namespace dravonik::clipboard {

// Writes what the controller sent into the local clipboard. The clipboard is set up at the first write.
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<platform::Clipboard> clipboard) : clipboard_(std::move(clipboard)) {}

  Result<> SetText(std::string_view text);
  // A PNG is decoded and stored encoded afresh; other bytes are stored as they are. Returns the bytes stored.
  Result<std::vector<std::uint8_t>> SetImage(std::span<const std::uint8_t> image);

 private:
  Result<> ensureInit();

  std::shared_ptr<platform::Clipboard> clipboard_;
  std::mutex mutex_;  // both channels may write at once
  bool initialized_ = false;
};

}  // namespace dravonik::clipboard

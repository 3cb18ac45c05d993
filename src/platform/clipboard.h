#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"

namespace dravonik::platform {

// Text is UTF-8. Image reads as the bytes of an image file: PNG, or whatever else the system holds (on Windows a
// bitmap-only clipboard reads as a BMP file), never decoded here; Write stores the given bytes as the PNG format
// unchanged.
enum class ClipboardFormat { Text, Image };

// The system clipboard of this machine.
class Clipboard {
 public:
  virtual ~Clipboard() = default;

  // Connects to the system clipboard; fails when there is none (e.g. "no X display").
  virtual Result<> Init() = 0;
  // The clipboard's content in that format; empty when it holds nothing of that format (or cannot be read).
  virtual std::vector<std::uint8_t> Read(ClipboardFormat format) = 0;
  // Replaces the clipboard's content with these bytes in that format.
  virtual Result<> Write(ClipboardFormat format, std::span<const std::uint8_t> bytes) = 0;
};

std::unique_ptr<Clipboard> NewClipboard();

}  // namespace dravonik::platform

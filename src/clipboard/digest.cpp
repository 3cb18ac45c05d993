#include "clipboard/digest.h"

#include "platform/crypto.h"

namespace dravonik::clipboard {

std::string hashString(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto digest = platform::Sha256(text);
  // The digest never fails with a working crypto library; an empty text then stands for "unknown".
  if (!digest) return {};
  std::string hex;
  hex.reserve(digest->size() * 2);
  for (std::uint8_t byte : *digest) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0x0f];
  }
  return hex;
}

std::string hashBytes(std::span<const std::uint8_t> bytes) {
  return hashString(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace dravonik::clipboard

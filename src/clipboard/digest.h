#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Content digests that tell one clipboard content from another.
namespace dravonik::clipboard {

// SHA-256 of the text's bytes, as 64 lower-case hexadecimal characters.
std::string hashString(std::string_view text);
// SHA-256 of the bytes, as 64 lower-case hexadecimal characters.
std::string hashBytes(std::span<const std::uint8_t> bytes);

}  // namespace dravonik::clipboard

#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

// The checks both platforms' Base64 decoders make before handing the text to the system's codec, so that they accept
// and refuse exactly the same texts with the same messages.
namespace dravonik::platform::base64_text {

inline bool IsAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

inline bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

inline std::unexpected<Error> Illegal(std::size_t position) {
  return Failf("illegal base64 data at input byte {}", position);
}

// The text without line breaks when it is well-formed Base64 with padding (groups of four characters, '=' only to
// fill the last group). Positions in errors count from the start of the original text.
inline Result<std::string> Canonical(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  std::size_t i = 0;
  auto skipBreaks = [&] {
    while (i < text.size() && IsLineBreak(text[i])) i++;
  };
  while (true) {
    std::size_t groupStart = 0;
    for (int j = 0; j < 4; j++) {
      skipBreaks();
      if (i == text.size()) {
        if (j == 0) return clean;
        return Illegal(groupStart);
      }
      if (j == 0) groupStart = i;
      const char c = text[i];
      if (IsAlphabet(c)) {
        clean += c;
        i++;
        continue;
      }
      if (c != '=' || j < 2) return Illegal(i);
      // Padding: "xx==" or "xxx=", then nothing but line breaks.
      clean += c;
      i++;
      if (j == 2) {
        skipBreaks();
        if (i == text.size()) return Illegal(text.size());
        if (text[i] != '=') return Illegal(i);
        clean += '=';
        i++;
      }
      skipBreaks();
      if (i < text.size()) return Illegal(i);
      return clean;
    }
  }
}

}  // namespace dravonik::platform::base64_text

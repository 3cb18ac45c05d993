/*
 * Writes JSON values as compact text and reads them back, reporting trouble through Result.
 * Encoding is one recursive walk that appends to a shared string and stops at the first value it
 * cannot write; strings and floating-point numbers have helpers of their own, because their
 * escapes and layout differ from the library's serializer.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>

namespace dravonik {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

// Length of the valid UTF-8 sequence at text[i], or 0 when it is not valid.
size_t utf8Length(std::string_view text, size_t i, unsigned& code) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned lead = byte(i);
  size_t length = 0;
  // The smallest code that needs this length; a lower result means an overlong encoding.
  unsigned min = 0;
  // 0xC0 and 0xC1 could only start overlong forms, and bytes above 0xF4 would pass U+10FFFF, so
  // neither is accepted as a lead.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  // E0 80 80 decodes to 0, below 0x800, and is refused here, as are surrogates, which are not
  // characters in UTF-8.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

void appendString(std::string& out, std::string_view text) {
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          appendUnicodeEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            appendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    unsigned code = 0;
    const size_t length = utf8Length(text, i, code);
    if (length == 0) {
      out += "\\ufffd";
      // Moves on by a single byte, so a sequence cut after two bytes yields two replacement
      // characters and a valid character that follows is kept.
      ++i;
    } else if (code == 0x2028 || code == 0x2029) {
      appendUnicodeEscape(out, code);
      i += length;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  out += '"';
}

Result<> appendNumber(std::string& out, double value) {
  if (!std::isfinite(value)) return Failf("json: unsupported value: {}", value);
  const double magnitude = std::fabs(value);
  // Zero is excluded since it would otherwise count as below 1e-6. 1e20 is written in full, 1e21
  // as 1e+21.
  const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value,
                                       exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buffer, end);
  // Two-digit negative exponents lose their leading zero: 1e-07 becomes 1e-7.
  const size_t n = text.size();
  // The 'e' must stand exactly four from the end, so 1e-10 and 1e-100 stay as they are. Positive
  // exponents start at 21 and have no leading zero.
  if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
  out += text;
  return {};
}

Result<> append(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      // Integers skip the double path, so 64-bit values keep all their digits.
      out += std::to_string(value.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      break;
    case Json::value_t::number_float:
      return appendNumber(out, value.get<double>());
    case Json::value_t::string:
      appendString(out, value.get_ref<const std::string&>());
      break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : value) {
        if (!first) out += ',';
        first = false;
        if (auto ok = append(out, item); !ok) return ok;
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      // The object's map is ordered by key bytes already.
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ',';
        first = false;
        appendString(out, key);
        out += ':';
        if (auto ok = append(out, item); !ok) return ok;
      }
      out += '}';
      break;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      return Fail("json: unsupported value");
  }
  return {};
}

}  // namespace

Result<std::string> EncodeJSON(const Json& value) {
  std::string out;
  // A failure deep inside leaves half-written text in out; it is dropped and only the error is
  // returned.
  if (auto ok = append(out, value); !ok) return std::unexpected(ok.error());
  return out;
}

Result<std::string> TextMember(const Json& object, const char* key) {
  // On a value that is not an object, find returns end(), so that reads as "" too.
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::string();
  if (!found->is_string())
    return Failf("json: cannot unmarshal {} into field \"{}\" of type string", found->type_name(), key);
  return found->get<std::string>();
}

Result<Json> DecodeJSON(std::string_view text) {
  // With exceptions off, a parse failure comes back as a discarded value, which must be checked
  // before use.
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return Fail("invalid JSON");
  return value;
}

}  // namespace dravonik

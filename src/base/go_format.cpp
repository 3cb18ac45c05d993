/*
 * Turns a decoded JSON value into log text by walking it recursively: lists and objects call
 * FormatValue for their members, and all number kinds go through one helper. Nothing is quoted or
 * escaped, so the result is for reading and cannot be parsed back.
 */
#include "base/go_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/format.h"

namespace dravonik {
namespace {

std::string formatNumber(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  char buffer[64];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  const std::string scientific(buffer, end);  // "d.ddde±XX", shortest digits
  // Scientific form is made first because its exponent decides the layout; atoi reads the sign
  // too, as in "e-05".
  const auto e = scientific.find('e');
  const int exponent = std::atoi(scientific.c_str() + e + 1);
  // 123456 has exponent 5 and stays fixed; 1000000 has exponent 6 and becomes 1e+06.
  if (exponent < -4 || exponent >= 6) {
    // Two exponent digits at least: 1e+06, 1.5e-05, 1e+100.
    return fmt::format("{}e{}{:02}", scientific.substr(0, e), exponent < 0 ? '-' : '+', std::abs(exponent));
  }
  const auto fixed = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed).ptr;
  return std::string(buffer, fixed);
}

}  // namespace

std::string FormatValue(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "<nil>";
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // Integers are converted to double as well, so 1234567 prints as 1.234567e+06.
      return formatNumber(value.get<double>());
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < value.size(); ++i) out += (i ? " " : "") + FormatValue(value[i]);
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        out += (first ? "" : " ") + key + ":" + FormatValue(item);
        first = false;
      }
      return out + "]";
    }
    default:
      return "";
  }
}

}  // namespace dravonik

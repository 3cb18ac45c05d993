#pragma once

#include <cmath>
#include <limits>
#include <string>

#include "base/json.h"

// Fields of the controller's messages read leniently: a field that is missing or of another JSON type reads as "",
// 0 or false.
namespace dravonik::json_fields {

inline const Json* Field(const Json& message, const char* key) {
  const auto found = message.find(key);
  return found != message.end() ? &*found : nullptr;
}

inline bool IsText(const Json& message, const char* key) {
  const Json* value = Field(message, key);
  return value != nullptr && value->is_string();
}

inline std::string TextOf(const Json& message, const char* key) {
  return IsText(message, key) ? Field(message, key)->get<std::string>() : std::string();
}

inline bool IsNumber(const Json& message, const char* key) {
  const Json* value = Field(message, key);
  return value != nullptr && value->is_number();
}

inline double NumberOf(const Json& message, const char* key) {
  return IsNumber(message, key) ? Field(message, key)->get<double>() : 0.0;
}

inline bool FlagOf(const Json& message, const char* key) {
  const Json* value = Field(message, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

// Truncated toward zero; values beyond the integer's range take its nearest end.
template <typename Int>
Int Truncated(double value) {
  if (std::isnan(value)) return 0;
  if (value <= static_cast<double>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
  if (value >= static_cast<double>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
  return static_cast<Int>(value);  // the conversion drops the fraction
}

}  // namespace dravonik::json_fields

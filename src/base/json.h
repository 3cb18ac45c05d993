#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/error.h"

namespace dravonik {

using Json = nlohmann::json;

// Compact JSON as every peer of the agent expects it: object keys in ascending byte order, "<", ">" and "&" (and
// U+2028, U+2029) escaped as \u003c, \u003e, \u0026, invalid UTF-8 replaced by U+FFFD, and numbers in the shortest
// form that reads back (1 as 1, 0.85 as 0.85, 1e-7 as 1e-7). NaN and infinities cannot be written.
Result<std::string> EncodeJSON(const Json& value);

// A text member of an object read strictly: missing or null reads as "", another type is an error.
Result<std::string> TextMember(const Json& object, const char* key);

// Parses JSON text; the error names what went wrong.
Result<Json> DecodeJSON(std::string_view text);

}  // namespace dravonik

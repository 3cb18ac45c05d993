#pragma once

#include <string>

#include "base/json.h"

namespace dravonik {

// A decoded JSON value in the agent's log notation for whole records: text as is, numbers in the shortest form
// (exponent form below 1e-4 and from 1e+06: 1e+06, 1.5e-05), null as "<nil>", lists as "[a b]" and objects as
// "map[key:value ...]" with keys in ascending order.
std::string FormatValue(const Json& value);

}  // namespace dravonik

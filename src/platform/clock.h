#pragma once

#include <ctime>

namespace dravonik::platform {

// Local calendar time of a moment (thread-safe).
std::tm LocalTime(std::time_t seconds);

// Offset of local time from UTC at a moment, in seconds (east positive).
long LocalUtcOffset(std::time_t seconds);

}  // namespace dravonik::platform

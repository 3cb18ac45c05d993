#pragma once

#include <ctime>

namespace dravonik::platform {

// Local calendar time of a moment (thread-safe).
std::tm LocalTime(std::time_t seconds);

}  // namespace dravonik::platform

#pragma once

#include <ctime>
#include <string>

namespace dravonik {

// "2025-12-19T14:03:05+01:00" (local time with its offset, to the second; "Z" when the offset is zero).
std::string FormatRFC3339Local(std::time_t seconds);

// The same for the current moment.
std::string NowRFC3339Local();

// The same layout for given calendar fields and offset.
std::string FormatRFC3339(const std::tm& local, long offsetSeconds);

// Now in UTC with the fraction of the second, trailing zeros left out: "2025-12-19T13:03:05.25Z".
std::string NowRFC3339UTC();

}  // namespace dravonik

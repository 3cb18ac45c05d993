#pragma once

#include <string_view>

#include "base/log.h"

namespace dravonik {

inline constexpr std::string_view kNotAvailable = "is not available in this build";

// Ends a run mode that this build cannot serve yet: a log line and exit code 1.
[[noreturn]] inline void NotAvailable(std::string_view what) { log::Fatalf("{} {}", what, kNotAvailable); }

}  // namespace dravonik

/*
 * Fixes the agent's version texts; FullVersion repeats the other two and changes with them.
 */
#pragma once

#include <string_view>

namespace dravonik {

inline constexpr std::string_view AgentVersion = "v2.65.0";
inline constexpr std::string_view BuildDate = "2025-12-19";
inline constexpr std::string_view FullVersion = "v2.65.0 (2025-12-19)";

}  // namespace dravonik

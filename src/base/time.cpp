/*
 * Builds RFC 3339 timestamps, either from local calendar fields with a UTC offset or straight from
 * the system clock in UTC.
 */
#include "base/time.h"

#include <chrono>
#include <cstdlib>

#include "base/format.h"
#include "platform/clock.h"

namespace dravonik {

std::string FormatRFC3339(const std::tm& local, long offsetSeconds) {
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                 local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (offsetSeconds == 0) return text + "Z";
  // The sign is written separately, so the division works on the magnitude: -5400 seconds is 90
  // minutes and gives -01:30.
  const long minutes = std::labs(offsetSeconds) / 60;
  return text + fmt::format("{}{:02}:{:02}", offsetSeconds < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

std::string FormatRFC3339Local(std::time_t seconds) {
  // The offset is asked for the same moment as the fields, so daylight saving time agrees in both.
  return FormatRFC3339(platform::LocalTime(seconds), platform::LocalUtcOffset(seconds));
}

std::string NowRFC3339Local() { return FormatRFC3339Local(std::time(nullptr)); }

std::string NowRFC3339UTC() {
  using namespace std::chrono;
  const auto now = floor<microseconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss time{now - day};
  // Padding to six digits keeps leading zeros: 5000 microseconds is "005000" and ends as "005".
  std::string fraction = fmt::format("{:06}", time.subseconds().count());
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(), fraction.empty() ? "" : ".", fraction);
}

}  // namespace dravonik

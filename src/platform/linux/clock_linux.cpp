/*
 * Breaks a time down in the local zone; offsets are seconds east of UTC.
 */
#include <time.h>

#include "platform/clock.h"

namespace dravonik::platform {

std::tm LocalTime(std::time_t seconds) {
  std::tm local{};
  localtime_r(&seconds, &local);
  return local;
}

long LocalUtcOffset(std::time_t seconds) { return LocalTime(seconds).tm_gmtoff; }

}  // namespace dravonik::platform

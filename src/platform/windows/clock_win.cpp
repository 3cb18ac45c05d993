#include <time.h>

#include "platform/clock.h"

namespace dravonik::platform {

std::tm LocalTime(std::time_t seconds) {
  std::tm local{};
  localtime_s(&local, &seconds);
  return local;
}

long LocalUtcOffset(std::time_t seconds) {
  std::tm local = LocalTime(seconds);
  // The local calendar fields read as if they were UTC, minus the real moment.
  return static_cast<long>(_mkgmtime(&local) - seconds);
}

}  // namespace dravonik::platform

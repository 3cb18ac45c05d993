#include <time.h>

#include "platform/clock.h"

namespace dravonik::platform {

std::tm LocalTime(std::time_t seconds) {
  std::tm local{};
  localtime_r(&seconds, &local);
  return local;
}

}  // namespace dravonik::platform

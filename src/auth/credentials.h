#pragma once

#include "base/error.h"

namespace dravonik::auth {

// Removes every stored copy of the credentials.
Result<> ClearCredentials();

}  // namespace dravonik::auth

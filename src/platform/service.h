#pragma once

#include "base/error.h"

namespace dravonik::platform {

// Whether the service control manager started this process: yes, no, or an error when that cannot be told.
Result<bool> StartedAsService();

}  // namespace dravonik::platform

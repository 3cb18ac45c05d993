#include "platform/service.h"

namespace dravonik::platform {

// There is no Linux service run mode yet.
Result<bool> StartedAsService() { return false; }

}  // namespace dravonik::platform

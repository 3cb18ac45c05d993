#include "app/service.h"

#include "app/not_available.h"

namespace dravonik {
namespace {

std::unexpected<Error> serviceNotAvailable() { return Failf("service management {}", kNotAvailable); }

}  // namespace

Result<> installService() { return serviceNotAvailable(); }
Result<> uninstallService() { return serviceNotAvailable(); }
Result<> startService() { return serviceNotAvailable(); }
Result<> stopService() { return serviceNotAvailable(); }
void showServiceStatus() { NotAvailable("service management"); }
void runService() { NotAvailable("service mode"); }

}  // namespace dravonik

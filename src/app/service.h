#pragma once

#include "base/error.h"

namespace dravonik {

// One-shot management of the agent's system service; each prints its progress on standard output.
Result<> installService();
Result<> uninstallService();
Result<> startService();
Result<> stopService();
void showServiceStatus();

// Runs the process as the service; returns when the service has stopped.
void runService();

}  // namespace dravonik

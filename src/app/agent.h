#pragma once

#include "base/error.h"

namespace dravonik {

// The one start sequence of every mode that serves connections: configuration, credentials (refreshed when they have
// expired), device identifier, registration and presence. Meant to run once per process.
Result<> startAgent();

// Marks the device offline (when there is one) and gives the request 500 ms before the process ends.
void stopAgent();

// Console mode: serves connections with full logging until the process is ended.
void runConsoleMode();

// Silent mode: signs in with the native dialog when needed and serves connections from the notification area.
void runInteractive();

}  // namespace dravonik

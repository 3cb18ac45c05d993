#pragma once

#include <cstdio>
#include <string>

#include "base/error.h"

namespace dravonik {

// Opens the log file (truncated: each start begins a new log; readable by its owner alone), writes the start banner and keeps the file flushed to
// disk every 2 seconds. Lines go to standard output and the file, or to the file alone in the service.
Result<> setupLogging();

// The same with its inputs given: the per-user data root (may be empty), the executable's path, whether the process
// is a service, and the console stream.
Result<> setupLoggingAt(const std::string& userDataRoot, const std::string& executablePath, bool service,
                        std::FILE* console);

// Where the log goes: "<root>/DravonikAgent/agent.log", or "agent.log" beside the executable when the root is empty.
std::string logFilePath(const std::string& userDataRoot, const std::string& executablePath);

// Full path of the open log file ("" before setup).
std::string currentLogFilePath();

// Stops the flusher and closes the log file; the logger goes back to standard error.
void closeLogging();

}  // namespace dravonik

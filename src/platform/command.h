#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace dravonik::platform {

// What a finished program left: its exit code and its standard output (as UTF-8).
struct CommandOutcome {
  int exitCode = 0;
  std::string output;
};

// Runs `program` (looked up on the search path) with `arguments`, each handed over as one argument exactly as given,
// without a window, and waits for it to end. Its standard error is discarded. Fails only when it cannot be run.
Result<CommandOutcome> RunCommand(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace dravonik::platform

#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace dravonik::platform {

// Once at start: the console speaks UTF-8, arguments arrive as UTF-8.
void InitProcess();

// Full path of the running executable.
Result<std::string> ExecutablePath();

// Value of an environment variable; empty when it is not set.
std::string GetEnv(const std::string& name);

// A program to start and its arguments (the program is looked up on the PATH when it names no folder).
struct Command {
  std::string program;
  std::vector<std::string> arguments;
  friend bool operator==(const Command&, const Command&) = default;
};

// Starts a program without waiting for it; it runs on after this process ends, and nothing of it is left to reap.
// Fails when the program cannot be started (not found, not executable). On Windows the command line is composed
// with the standard quoting that CommandLineToArgvW reverses.
Result<> StartProcess(const Command& command);

// What a finished program left: its exit code and its standard output (as UTF-8).
struct CommandOutcome {
  int exitCode = 0;
  std::string output;
};

// Runs `program` (looked up on the search path) with `arguments`, each handed over as one argument exactly as given,
// without a window, and waits for it to end. Its standard error is discarded. Fails only when it cannot be run.
Result<CommandOutcome> RunCommand(const std::string& program, const std::vector<std::string>& arguments);

// The platform's path separator joined between two parts.
std::string JoinPath(const std::string& folder, const std::string& name);

// Folder part of a path ("" when it has none).
std::string DirName(const std::string& path);

// Number of threads the process has now (at least 1 when it succeeds).
Result<int> ThreadCount();

}  // namespace dravonik::platform

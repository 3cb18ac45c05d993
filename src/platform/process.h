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

// The platform's path separator joined between two parts.
std::string JoinPath(const std::string& folder, const std::string& name);

// Folder part of a path ("" when it has none).
std::string DirName(const std::string& path);

// Number of threads the process has now (at least 1 when it succeeds).
Result<int> ThreadCount();

}  // namespace dravonik::platform

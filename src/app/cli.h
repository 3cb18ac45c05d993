#pragma once

#include <string>
#include <vector>

namespace dravonik {

// Writes the command-line help to standard output.
void printUsage();

// The program entry: picks the process's role from its arguments (program name first) and how it was started, and
// returns the exit code.
int Main(const std::vector<std::string>& arguments);

}  // namespace dravonik

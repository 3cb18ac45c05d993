#pragma once

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>

#include "base/format.h"

// The process-wide logger. A line is "<date> <time> <message>"; it is written whole, under the logger's lock, to every
// destination, so lines of different threads never interleave. Until the log is set up, lines go to standard error
// with the time to the second.
namespace dravonik::log {

enum class Precision { Seconds, Microseconds };

// Writes one line; a line break is added when the message does not end with one.
void Print(std::string_view message);

template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Print(fmt::format(format, std::forward<Args>(args)...));
}

// Writes the line and ends the process with exit code 1.
[[noreturn]] void Fatal(std::string_view message);

template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  Fatal(fmt::format(format, std::forward<Args>(args)...));
}

// Points the logger at its destinations: the console stream (may be null) and then the file (may be null).
void SetDestinations(std::FILE* console, std::FILE* file, Precision precision);

// Back to the start-up state: standard error, seconds.
void ResetDestinations();

// Detaches the file destination (if it is `file`) so that it can be closed.
void DetachFile(std::FILE* file);

// "2025/12/19 14:03:05.123456 message\n"
std::string FormatLine(const std::tm& local, int microseconds, Precision precision, std::string_view message);

}  // namespace dravonik::log

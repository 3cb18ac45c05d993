/*
 * Keeps one process-wide logger whose streams and precision are guarded by a single mutex. Print
 * takes the time, formats the line under the lock and hands it to both streams; the setters take
 * the same lock, so a line never sees half of a change. The streams are borrowed and are not
 * closed here.
 */
#include "base/log.h"

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "platform/clock.h"

namespace dravonik::log {
namespace {

struct Logger {
  std::mutex mutex;
  std::FILE* console = stderr;
  std::FILE* file = nullptr;
  Precision precision = Precision::Seconds;
};

Logger& logger() {
  // Built on first use, so logging works even during static initialization.
  static Logger instance;
  return instance;
}

void writeAll(std::FILE* stream, const std::string& line) {
  if (stream == nullptr) return;
  // Write errors are ignored: the log must never stop the agent.
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace

std::string FormatLine(const std::tm& local, int microseconds, Precision precision, std::string_view message) {
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                 local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (precision == Precision::Microseconds) line += fmt::format(".{:06}", microseconds);
  line += ' ';
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';
  return line;
}

void Print(std::string_view message) {
  // The time is taken before the lock, so lines of competing threads can land slightly out of time
  // order.
  const auto now = std::chrono::system_clock::now();
  const auto sinceEpoch = now.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
  const int micros = static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch - seconds).count());
  const std::tm local = platform::LocalTime(static_cast<std::time_t>(seconds.count()));

  Logger& l = logger();
  std::lock_guard lock(l.mutex);
  const std::string line = FormatLine(local, micros, l.precision, message);
  writeAll(l.console, line);
  writeAll(l.file, line);
}

void Fatal(std::string_view message) {
  Print(message);
  // _Exit flushes no streams and runs no destructors, so buffered output has to go out first.
  std::fflush(nullptr);
  std::_Exit(1);
}

void SetDestinations(std::FILE* console, std::FILE* file, Precision precision) {
  Logger& l = logger();
  std::lock_guard lock(l.mutex);
  l.console = console;
  l.file = file;
  l.precision = precision;
}

void ResetDestinations() { SetDestinations(stderr, nullptr, Precision::Seconds); }

void DetachFile(std::FILE* file) {
  Logger& l = logger();
  // Waits for a line in progress; once this returns, the logger no longer writes to the file.
  std::lock_guard lock(l.mutex);
  if (l.file == file) l.file = nullptr;
}

}  // namespace dravonik::log

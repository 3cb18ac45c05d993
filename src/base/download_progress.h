#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace dravonik {

// The progress lines of a running download, each starting with `label`: with a known total a line when a new 10 %
// step is reached, without one a line with the amount received so far; never more than one a second.
class DownloadProgressLines {
 public:
  using Clock = std::chrono::steady_clock;

  // `total` is the announced size in bytes, 0 or less when unknown.
  DownloadProgressLines(std::string label, std::int64_t total, Clock::time_point start)
      : label_(std::move(label)), total_(total), last_(start) {}

  // The line to log after `received` bytes at `now`, when one is due.
  std::optional<std::string> Update(std::int64_t received, Clock::time_point now);

 private:
  std::string label_;
  std::int64_t total_;
  Clock::time_point last_;
  std::int64_t reportedSteps_ = 0;  // 10 % steps (known total) reached in the last line
};

}  // namespace dravonik

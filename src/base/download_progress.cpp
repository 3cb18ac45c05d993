/*
 * Decides from the byte count and the time passed in whether a download has a progress line due,
 * and remembers the last line's time and step.
 */
#include "base/download_progress.h"

#include <algorithm>

#include "base/format.h"

namespace dravonik {

std::optional<std::string> DownloadProgressLines::Update(std::int64_t received, Clock::time_point now) {
  constexpr double kMegabyte = 1048576.0;
  // The start time counts as the last line, so the first second stays silent.
  if (now - last_ < std::chrono::seconds(1)) return std::nullopt;
  const double megabytes = static_cast<double>(received) / kMegabyte;
  if (total_ > 0) {
    // Capped at 100 for downloads that exceed the announced size. With 349 of 1000 bytes this
    // gives 34, which is step 3, so the next line waits for 40 %.
    const std::int64_t percent = std::min<std::int64_t>(received * 100 / total_, 100);
    if (percent / 10 <= reportedSteps_) return std::nullopt;
    reportedSteps_ = percent / 10;
    last_ = now;
    return fmt::format("{}: {}% ({:.2f} of {:.2f} MB)", label_, percent, megabytes,
                       static_cast<double>(total_) / kMegabyte);
  }
  last_ = now;
  return fmt::format("{}: {:.2f} MB", label_, megabytes);
}

}  // namespace dravonik

/*
 * Pins when a progress reporter yields a line and how the line reads, with made-up time points so
 * that nothing has to sleep. The reporter of known size is held back by time and by percentage;
 * the one given -1 prints megabytes without a total.
 */
#include "base/download_progress.h"

#include <gtest/gtest.h>

namespace dravonik {
namespace {

using namespace std::chrono_literals;

TEST(DownloadProgressLines, AtMostOneLineASecondAndPerTenPercent) {
  using Clock = DownloadProgressLines::Clock;
  const Clock::time_point start{};
  const std::int64_t mb = 1048576;
  DownloadProgressLines known("🎬 OpenH264 download", 10 * mb, start);
  EXPECT_EQ(known.Update(5 * mb, start + 500ms), std::nullopt);  // within the first second
  EXPECT_EQ(known.Update(5 * mb, start + 1s), "🎬 OpenH264 download: 50% (5.00 of 10.00 MB)");
  // Two seconds after the last line, so only the percentage holds this one back: one more byte is
  // still 50%.
  EXPECT_EQ(known.Update(5 * mb + 1, start + 3s), std::nullopt);  // still the same 10 % step
  EXPECT_EQ(known.Update(6 * mb, start + 3500ms), "🎬 OpenH264 download: 60% (6.00 of 10.00 MB)");
  EXPECT_EQ(known.Update(9 * mb, start + 4s), std::nullopt);  // a second has not passed
  EXPECT_EQ(known.Update(10 * mb, start + 5s), "🎬 OpenH264 download: 100% (10.00 of 10.00 MB)");

  DownloadProgressLines unknown("🎬 OpenH264 download", -1, start);
  EXPECT_EQ(unknown.Update(mb / 2, start + 999ms), std::nullopt);
  EXPECT_EQ(unknown.Update(mb / 2, start + 1s), "🎬 OpenH264 download: 0.50 MB");
  EXPECT_EQ(unknown.Update(mb, start + 1500ms), std::nullopt);
  EXPECT_EQ(unknown.Update(3 * mb, start + 2s), "🎬 OpenH264 download: 3.00 MB");
}

}  // namespace
}  // namespace dravonik

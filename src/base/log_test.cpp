/*
 * Checks the line layout with a fixed time, then the logger itself: threads write to a temporary
 * file at the same time and each line is matched afterwards. Destinations are process-wide, so a
 * test that changes them must put them back.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace dravonik::log {
namespace {

std::tm sampleTime() {
  std::tm t{};
  t.tm_year = 2025 - 1900;
  // Months count from 0, so 11 is December.
  t.tm_mon = 11;
  t.tm_mday = 19;
  t.tm_hour = 4;
  t.tm_min = 3;
  t.tm_sec = 5;
  return t;
}

TEST(LogLine, Format) {
  EXPECT_EQ(FormatLine(sampleTime(), 123456, Precision::Microseconds, "hej"), "2025/12/19 04:03:05.123456 hej\n");
  EXPECT_EQ(FormatLine(sampleTime(), 42, Precision::Microseconds, "two\n"), "2025/12/19 04:03:05.000042 two\n");
  // An empty message still gets the space after the time.
  EXPECT_EQ(FormatLine(sampleTime(), 42, Precision::Seconds, ""), "2025/12/19 04:03:05 \n");
}

std::string readAll(std::FILE* file) {
  std::rewind(file);
  std::string text;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  return text;
}

TEST(Logger, LinesOfManyThreadsStayWhole) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  SetDestinations(nullptr, file, Precision::Microseconds);
  constexpr int kThreads = 4, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread repeats its own letter, so text from another thread inside a line would show.
      for (int i = 0; i < kLines; ++i) Printf("thread {} line {} {}", t, i, std::string(200, static_cast<char>('a' + t)));
    });
  }
  for (auto& thread : threads) thread.join();
  // Reset before the file is closed, or the logger would keep a dangling stream.
  ResetDestinations();

  const std::string text = readAll(file);
  std::fclose(file);
  // One captured letter and 199 repeats of it make up the 200 written.
  const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} thread (\d) line \d+ ([a-d])\2{199})");
  size_t count = 0, start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1, ++count) {
    ASSERT_TRUE(std::regex_match(text.substr(start, end - start), line)) << text.substr(start, end - start);
  }
  EXPECT_EQ(count, static_cast<size_t>(kThreads * kLines));
}

TEST(LoggerDeathTest, FatalEndsWithExitCodeOne) {
  // The death test runs Fatal in a child process and looks for "boom" on its standard error.
  EXPECT_EXIT(Fatal("boom"), testing::ExitedWithCode(1), "boom");
}

}  // namespace
}  // namespace dravonik::log

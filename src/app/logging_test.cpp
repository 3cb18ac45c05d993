/*
 * Runs the logging setup on temporary folders and reads back what reached the file and the
 * console. The tests call closeLogging before they read the file or set up again, since the open
 * log is state shared by the whole process. They cover the file's content, truncation on a second
 * start, permissions and place, and an open that fails.
 */
#include "app/logging.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "app/version.h"
#include "base/log.h"
#include "platform/process.h"
#include "tests/support/temp_dir.h"

namespace dravonik {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string readStream(std::FILE* stream) {
  // Writing left the position at the end of the stream, so reading has to start with a rewind.
  std::rewind(stream);
  std::string text;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, stream)) > 0;) text.append(buffer, n);
  return text;
}

// The stamp with its trailing space, as a pattern; the dot before the six digits is escaped so
// that it matches only a dot.
const std::string kStamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} )";

TEST(Logging, FileStartsWithMarkerAndBanner) {
  TempDir root;
  std::FILE* console = std::tmpfile();
  ASSERT_TRUE(setupLoggingAt(root.path(), "/nowhere/agent", false, console));
  const std::string path = platform::JoinPath(platform::JoinPath(root.path(), "DravonikAgent"), "agent.log");
  EXPECT_EQ(currentLogFilePath(), path);
  log::Print("after banner");
  closeLogging();

  const std::string expected = "=== LOG FILE OPENED ===\n" + kStamp + "========================================\n" +
                               kStamp + "🖥️  Dravonik Agent Starter...\n" + kStamp +
                               "📦 Version: v2\\.65\\.0 \\(2025-12-19\\)\n" + kStamp + "📝 Log fil: .*agent\\.log\n" +
                               kStamp + "========================================\n" + kStamp + "after banner\n";
  const std::string file = readFile(path);
  // The whole file must match, so an extra or missing line fails the test. The pattern leaves the
  // folder open with .* and the next check looks for the exact path as plain text, where its
  // characters have no regex meaning.
  EXPECT_TRUE(std::regex_match(file, std::regex(expected))) << file;
  EXPECT_NE(file.find(path), std::string::npos);
  // Outside the service every line also went to the console, without the file's marker.
  const std::string shown = readStream(console);
  EXPECT_EQ(shown, file.substr(file.find('\n') + 1));
  std::fclose(console);

  // A second start truncates the log; in the service nothing reaches the console.
  console = std::tmpfile();
  ASSERT_TRUE(setupLoggingAt(root.path(), "/nowhere/agent", true, console));
  closeLogging();
  EXPECT_EQ(readStream(console), "");
  std::fclose(console);
  const std::string second = readFile(path);
  EXPECT_EQ(second.rfind("=== LOG FILE OPENED ===\n", 0), 0u);
  EXPECT_EQ(second.find("after banner"), std::string::npos);
}

#ifndef _WIN32
// What the agent logs is its owner's business: the file is private, also when an earlier one was not.
TEST(Logging, FileIsReadableByItsOwnerAlone) {
  TempDir root;
  ASSERT_TRUE(setupLoggingAt(root.path(), "/nowhere/agent", true, nullptr));
  closeLogging();
  const std::string path = logFilePath(root.path(), "/nowhere/agent");
  // Widens the file left by the first run, so the second has to narrow an existing file and not
  // just create a private one.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(setupLoggingAt(root.path(), "/nowhere/agent", true, nullptr));
  closeLogging();
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // The mask drops the file type and keeps the permission and special bits.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}
#endif

TEST(Logging, PlaceOfTheFile) {
  TempDir folder;
  const std::string executable = platform::JoinPath(folder.path(), "agent");
  EXPECT_EQ(logFilePath("", executable), platform::JoinPath(folder.path(), "agent.log"));
  ASSERT_TRUE(setupLoggingAt("", executable, true, nullptr));
  closeLogging();
  EXPECT_EQ(readFile(platform::JoinPath(folder.path(), "agent.log")).rfind("=== LOG FILE OPENED ===", 0), 0u);
}

TEST(Logging, FolderThatCannotBeMadeFailsAtTheOpen) {
  TempDir folder;
  // A regular file takes the place of the root folder, so no folder can be made below it. Setup
  // ignores that failure, and the open then reports it.
  const std::string blocker = platform::JoinPath(folder.path(), "file");
  std::ofstream(blocker) << "x";
  const auto result = setupLoggingAt(blocker, "", false, nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text().rfind("failed to open log file: open ", 0), 0u) << result.error().text();
}

}  // namespace
}  // namespace dravonik

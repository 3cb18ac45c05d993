/*
 * Runs update mode on real files in a temporary folder, while the calls that would reach the
 * running system are replaced through its services. The fixture lays out an old and a new
 * executable, makes the test process pass for the new one, records started commands and sends the
 * console to a temporary file. The tests swap in a failing or busy service before calling
 * runUpdateMode, then judge the run by its console lines, the bytes at the old path, the files
 * left beside it and the commands started.
 */
#include "updater/update_mode.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/files.h"
#include "tests/support/temp_dir.h"

namespace dravonik {
namespace {

using platform::JoinPath;

// A missing file reads as "<missing>", so a comparison tells it apart from an empty one.
std::string readFile(const std::string& path) { return platform::ReadFile(path).value_or("<missing>"); }

// Binary mode keeps the bytes as given on Windows too. The unnamed stream closes at the end of the
// statement, so the file is complete on return.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(std::filesystem::path(path), std::ios::binary) << bytes;
}

// Update mode between an installed "old" executable and a "new" one in an update folder, with the lines it writes
// to the console, their time stamps removed.
class UpdateMode : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::CreateFolders(JoinPath(folder.path(), "updates")));
    writeFile(oldPath, "old version");
    writeFile(newPath, "new version");
    services.executablePath = [this] { return Result<std::string>(newPath); };
    services.startProcess = [this](const platform::Command& command) {
      started.push_back(command);
      return Result<>{};
    };
    // With no real waiting, a test can go through a hundred looks at once.
    services.pause = [] {};
    services.console = console;
  }
  void TearDown() override { std::fclose(console); }

  // Rewinding makes the stream readable after writing and starts at its first line. The stamp
  // takes 10 characters and a space, so the text begins at 11: "[12:34:56] Old exe deleted\n" has
  // 27 characters, and substr(11, 15) gives "Old exe deleted".
  std::vector<std::string> lines() const {
    std::rewind(console);
    std::vector<std::string> result;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, console) != nullptr) {
      std::string line(buffer);
      EXPECT_TRUE(line.size() > 11 && line[0] == '[' && line[9] == ']' && line.back() == '\n') << line;
      result.push_back(line.substr(11, line.size() - 12));
    }
    return result;
  }

  // Everything in the old executable's folder besides the update folder and the update log.
  std::vector<std::string> installed() const {
    // A backup or half-written copy left by an update would appear here as an extra name.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
      const std::string name = entry.path().filename().string();
      if (name != "updates" && name != "dravonik-agent.update.log") names.push_back(name);
    }
    // The directory iterator gives no fixed order.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Declared first because the two paths below are built from it.
  TempDir folder;
  const std::string oldPath = JoinPath(folder.path(), "dravonik-agent");
  const std::string newPath = JoinPath(JoinPath(folder.path(), "updates"), "dravonik-agent-v2.66.0");
  std::FILE* console = std::tmpfile();
  UpdateModeServices services;
  std::vector<platform::Command> started;
};

// Looks 1 to 3 report the file busy and look 4 asks the real probe, so the wait has to go round
// several times before "Old exe is unlocked" is written.
TEST_F(UpdateMode, ReplacesTheOldExecutableAndStartsIt) {
  int looks = 0;
  services.probe = [&](const std::string& path) {
    // Busy for the first three looks, as while the old process ends.
    return ++looks <= 3 ? platform::FileAccess::InUse : platform::ProbeReadWrite(path);
  };
  runUpdateMode(oldPath, services);
  const std::vector<std::string> expected = {
      "Update mode started", "Old exe: " + oldPath,
      "New exe: " + newPath, "Waiting for old exe to exit...",
      "Old exe is unlocked", "Deleting old exe...",
      "Old exe deleted",     "Copying " + newPath + " to " + oldPath,
      "Copy complete",       "Starting agent from original location...",
      "Update complete!",
  };
  EXPECT_EQ(lines(), expected);
  EXPECT_EQ(readFile(oldPath), "new version");
  EXPECT_EQ(readFile(newPath), "new version");  // the update folder's copy stays
  EXPECT_EQ(installed(), std::vector<std::string>{"dravonik-agent"});
  // The agent is started from the old path with no arguments, so it comes up normally and not in
  // update mode again.
  EXPECT_EQ(started, (std::vector<platform::Command>{{oldPath, {}}}));
  // The update log holds the same lines.
  std::string log = readFile(oldPath + ".update.log");
  EXPECT_NE(log.find("] Update complete!\n"), std::string::npos) << log;
#ifndef _WIN32
  // writeFile creates files without the execute bit, so the update itself must have set it.
  EXPECT_NE(std::filesystem::status(oldPath).permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::none);
#endif
}

TEST_F(UpdateMode, LeavesALockedExecutableInPlace) {
  // Another process holds the old file open without letting it be deleted or replaced.
  int looks = 0;
  services.probe = [&](const std::string&) {
    ++looks;
    return platform::FileAccess::InUse;
  };
  // Refuses the old path alone; other files, such as temporary copies, can still be removed.
  services.removeFile = [&](const std::string& path) -> Result<> {
    if (path == oldPath) return Fail("remove: The process cannot access the file because it is being used");
    return platform::RemoveFile(path);
  };
  services.renameFile = [&](const std::string& from, const std::string& to) -> Result<> {
    if (to == oldPath) return Fail("rename: The process cannot access the file because it is being used");
    return platform::RenameFile(from, to);
  };
  runUpdateMode(oldPath, services);
  const auto written = lines();
  // Giving up the wait writes no line of its own, so "Deleting old exe..." follows the waiting
  // line directly. The failed delete is just a warning and the copy is still tried; the error in
  // the eighth line ends the run.
  ASSERT_EQ(written.size(), 8u) << ::testing::PrintToString(written);
  EXPECT_EQ(written[3], "Waiting for old exe to exit...");
  EXPECT_EQ(written[4], "Deleting old exe...");
  EXPECT_EQ(written[5],
            "WARNING: Failed to delete old exe: remove: The process cannot access the file because it is "
            "being used");
  EXPECT_EQ(written[6], "Copying " + newPath + " to " + oldPath);
  // rfind from position 0 can match at the start only, so this tests the prefix and leaves the
  // rest open.
  EXPECT_EQ(written[7].rfind("ERROR: Failed to create destination: ", 0), 0u) << written[7];
  // With the default pause of 100 ms, a hundred looks come to about ten seconds of waiting.
  EXPECT_GE(looks, 100);
  EXPECT_EQ(readFile(oldPath), "old version");
  EXPECT_EQ(installed(), std::vector<std::string>{"dravonik-agent"});
  EXPECT_TRUE(started.empty());
}

TEST_F(UpdateMode, PutsTheOldExecutableBackWhenTheCopyFails) {
  // The new executable is gone by the time it is copied: the old one must still be there afterwards.
  services.executablePath = [this] { return Result<std::string>(newPath + "-gone"); };
  runUpdateMode(oldPath, services);
  const auto written = lines();
  ASSERT_GE(written.size(), 10u);
  EXPECT_EQ(written[6], "Old exe deleted");
  EXPECT_EQ(written[8].rfind("ERROR: Failed to open source: ", 0), 0u) << written[8];
  EXPECT_EQ(written[9], "Old exe restored");
  EXPECT_EQ(readFile(oldPath), "old version");
  EXPECT_EQ(installed(), std::vector<std::string>{"dravonik-agent"});
  EXPECT_TRUE(started.empty());

  // And when putting the new one in place fails.
  std::FILE* second = std::tmpfile();
  services.console = second;
  services.executablePath = [this] { return Result<std::string>(newPath); };
  services.renameFile = [&](const std::string& from, const std::string& to) -> Result<> {
    // Fails the move of the finished copy into place, while the moves that bring the old
    // executable back go through.
    if (from.ends_with(".new")) return Fail("rename: disk full");
    return platform::RenameFile(from, to);
  };
  runUpdateMode(oldPath, services);
  EXPECT_EQ(readFile(oldPath), "old version");
  EXPECT_EQ(installed(), std::vector<std::string>{"dravonik-agent"});
  EXPECT_TRUE(started.empty());
  std::fclose(second);
}

TEST_F(UpdateMode, InstallsWhereTheOldExecutableWasRemoved) {
  ASSERT_TRUE(platform::RemoveFile(oldPath));
  services.startProcess = [](const platform::Command&) -> Result<> { return Fail("exec format error"); };
  runUpdateMode(oldPath, services);
  const auto written = lines();
  // "Old exe already deleted" stands where the unlocked line would, and no "Old exe deleted"
  // follows, which leaves ten lines. The failed start comes last and does not undo the copy.
  ASSERT_EQ(written.size(), 10u) << ::testing::PrintToString(written);
  EXPECT_EQ(written[4], "Old exe already deleted");
  EXPECT_EQ(written[5], "Deleting old exe...");
  EXPECT_EQ(written[6], "Copying " + newPath + " to " + oldPath);
  EXPECT_EQ(written[7], "Copy complete");
  EXPECT_EQ(written[9], "ERROR: Failed to start: exec format error");
  EXPECT_EQ(readFile(oldPath), "new version");

  // Without its own path nothing happens.
  std::FILE* second = std::tmpfile();
  services.console = second;
  services.executablePath = [] { return Result<std::string>(Fail("no /proc")); };
  runUpdateMode(oldPath, services);
  std::rewind(second);
  char buffer[256] = {};
  // The third read holds the error, after the start line and the old path. Each of those lines
  // must fit in 255 characters, or its rest would count as the next read.
  std::fgets(buffer, sizeof buffer, second);
  std::fgets(buffer, sizeof buffer, second);
  std::fgets(buffer, sizeof buffer, second);
  EXPECT_STREQ(buffer + 11, "ERROR: Failed to get current exe path: no /proc\n");
  std::fclose(second);
}

}  // namespace
}  // namespace dravonik

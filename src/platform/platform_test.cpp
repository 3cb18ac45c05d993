#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/elevation.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/service.h"
#include "tests/support/environment.h"
#include "tests/support/temp_dir.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace dravonik::platform {
namespace {

TEST(Platform, ExecutablePathIsThisProgram) {
  const auto path = ExecutablePath();
  ASSERT_TRUE(path) << path.error().text();
  const std::filesystem::path file(*path);
  EXPECT_TRUE(file.is_absolute()) << *path;
  EXPECT_TRUE(std::filesystem::exists(file)) << *path;
  EXPECT_EQ(file.stem().string(), "unit_tests") << *path;
  EXPECT_EQ(DirName(*path), file.parent_path().string());
}

TEST(Platform, AdministratorRights) {
#ifdef _WIN32
  EXPECT_TRUE(ElevationRequired());
  EXPECT_TRUE(IsAdmin());  // the tests run elevated: under Wine as root every process is
  EXPECT_GT(ShellRunAs("cmd.exe", "/c exit 0", ""), 32);
#else
  EXPECT_FALSE(ElevationRequired());
  EXPECT_EQ(IsAdmin(), geteuid() == 0);
  EXPECT_LE(ShellRunAs("/bin/true", "", ""), 32);
#endif
}

TEST(Platform, NotStartedAsService) {
  const auto service = StartedAsService();
  ASSERT_TRUE(service) << service.error().text();
  EXPECT_FALSE(*service);
}

TEST(Platform, DataRootsFollowTheEnvironment) {
  ScopedEnv appData("APPDATA", "C:\\Users\\x\\AppData\\Roaming");
  ScopedEnv programData("ProgramData", "C:\\ProgramData");
  EXPECT_EQ(UserDataRoot(), "C:\\Users\\x\\AppData\\Roaming");
  EXPECT_EQ(MachineDataRoot(), "C:\\ProgramData");
#ifndef _WIN32
  ScopedEnv noAppData("APPDATA", "");
  ScopedEnv state("XDG_STATE_HOME", "/home/x/.state");
  EXPECT_EQ(UserDataRoot(), "/home/x/.state");
#endif
}

TEST(Platform, DefaultMachineDataRoot) {
  ScopedEnv noProgramData("ProgramData", "");
#ifdef _WIN32
  EXPECT_EQ(DefaultMachineDataRoot(), "C:\\ProgramData");
#else
  EXPECT_EQ(DefaultMachineDataRoot(), "/var/lib");
  EXPECT_EQ(MachineDataRoot(), "/var/lib");
#endif
}

TEST(Platform, FoldersAndTruncatedFiles) {
  TempDir root;
  const std::string folder = JoinPath(JoinPath(root.path(), "a"), "b");
  ASSERT_TRUE(CreateFolders(folder));
  ASSERT_TRUE(CreateFolders(folder));  // already there
  const std::string path = JoinPath(folder, "f.txt");
  for (const char* text : {"first and longer", "second"}) {
    auto file = OpenTruncated(path);
    ASSERT_TRUE(file) << file.error().text();
    std::fputs(text, *file);
    ASSERT_TRUE(SyncToDisk(*file));
    std::fclose(*file);
  }
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "second");
  EXPECT_FALSE(CreateFolders(JoinPath(path, "below-a-file")));
}

}  // namespace
}  // namespace dravonik::platform

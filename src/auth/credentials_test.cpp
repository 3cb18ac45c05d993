/*
 * Exercises the credentials store against real files, with both configuration roots redirected
 * into a temporary folder by environment variables. The tests save through the public functions,
 * then read, overwrite or corrupt single copies to see which one wins. The place beside the
 * executable is not redirected.
 */
#include "auth/credentials.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "platform/files.h"
#include "platform/process.h"
#include "tests/support/environment.h"
#include "tests/support/temp_dir.h"

namespace dravonik::auth {
namespace {

std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The per-user and machine-wide roots point into a temporary folder.
class CredentialsStore : public testing::Test {
 protected:
  // The order of these members matters: the folder must exist before the paths built from it, and
  // the paths before the variables that take them. Destruction runs in reverse, so the folder is
  // the last to go.
  TempDir root;
  std::string user = platform::JoinPath(root.path(), "user");
  std::string machine = platform::JoinPath(root.path(), "machine");
  ScopedEnv appData{"APPDATA", user};
  ScopedEnv programData{"ProgramData", machine};

  std::string userFile() const { return platform::JoinPath(platform::JoinPath(user, "DravonikAgent"), ".credentials"); }
  std::string machineFile() const {
    return platform::JoinPath(platform::JoinPath(machine, "DravonikAgent"), ".credentials");
  }
  // Puts down exact text without going through SaveCredentials, so that one copy can be changed
  // alone. Binary mode keeps line ends as given.
  static void write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
};

TEST_F(CredentialsStore, FileFormatKeepsTheRecordOrder) {
  const Credentials c{"a@b.dk", "acc<ess>", "ref", "uid-1", 1766150000};
  EXPECT_EQ(
      *EncodeCredentials(c),
      R"({"email":"a@b.dk","access_token":"acc\u003cess\u003e","refresh_token":"ref","user_id":"uid-1","expires_at":1766150000})");
  const auto back = DecodeCredentials(*EncodeCredentials(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->AccessToken, "acc<ess>");
  EXPECT_EQ(back->ExpiresAt, 1766150000);
  // Both texts are valid JSON; the first has the wrong type for a member, the second for the whole
  // document.
  EXPECT_FALSE(DecodeCredentials(R"({"email":5})"));
  EXPECT_FALSE(DecodeCredentials("[]"));
}

TEST_F(CredentialsStore, SavesBothCopiesAndPrefersTheMachineWideOne) {
  ASSERT_TRUE(SaveCredentials({"user@x", "a", "r", "u", now() + 60}));
  EXPECT_EQ(GetCredentialsPath(), userFile());
  ASSERT_TRUE(platform::ReadFile(userFile()));
  ASSERT_TRUE(platform::ReadFile(machineFile()));

  // The copies are identical after saving, so one gets a different address to show which was read.
  write(machineFile(), *EncodeCredentials({"machine@x", "a", "r", "u", now() + 60}));
  EXPECT_EQ(LoadCredentials()->Email, "machine@x");

  // A corrupt machine-wide copy gives way to the per-user one.
  write(machineFile(), "{not json");
  EXPECT_EQ(LoadCredentials()->Email, "user@x");
}

TEST_F(CredentialsStore, UsableUpToTheSecondOfExpiry) {
  // Two seconds leave room for the clock to tick between saving and checking. The second save
  // replaces both copies, so no valid one remains to be found.
  ASSERT_TRUE(SaveCredentials({"e", "a", "r", "u", now() + 2}));
  EXPECT_TRUE(IsLoggedIn());
  ASSERT_TRUE(SaveCredentials({"e", "a", "r", "u", now() - 1}));
  EXPECT_FALSE(IsLoggedIn());
}

TEST_F(CredentialsStore, ClearLeavesNoCopy) {
  ASSERT_TRUE(SaveCredentials({"e", "a", "r", "u", now() + 60}));
  EXPECT_TRUE(ClearCredentials());
  EXPECT_FALSE(platform::ReadFile(userFile()));
  EXPECT_FALSE(platform::ReadFile(machineFile()));
  EXPECT_FALSE(IsLoggedIn());
  // Nothing at the preferred place: the removal's error.
  const auto again = ClearCredentials();
  // The first clear already removed the preferred file, so the second has nothing to remove there
  // and must name that path in its error.
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().text().find(userFile()), std::string::npos) << again.error().text();
}

// Nothing was saved under the fresh roots; the test also relies on no credentials file lying
// beside the test executable.
TEST_F(CredentialsStore, NoCopyAnywhere) {
  const auto loaded = LoadCredentials();
  ASSERT_FALSE(loaded);
  EXPECT_FALSE(IsLoggedIn());
}

}  // namespace
}  // namespace dravonik::auth

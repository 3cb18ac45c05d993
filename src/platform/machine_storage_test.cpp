/*
 * Checks machine storage separately for each platform. On Windows, strings are written to, read
 * from and deleted in both registry roots under a test key, and the machine GUID is matched
 * against its usual form. On Linux, the registry operations must fail, and the machine identifier
 * is read from prepared files and then from the real one.
 */
#include "platform/machine_storage.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "platform/process.h"
#include "tests/support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#else
#include "platform/linux/machine_storage_linux.h"
#endif

namespace dravonik::platform {
namespace {

#ifdef _WIN32

// The registry of the test prefix: a key of the test's own, removed afterwards.
class Registry : public testing::Test {
 protected:
  void TearDown() override {
    for (auto root : {RegistryRoot::LocalMachine, RegistryRoot::CurrentUser}) {
      // Both names are deleted in both roots whatever the test wrote, which works because deleting
      // an absent value succeeds.
      for (const char* name : {"text", "empty"}) EXPECT_TRUE(DeleteRegistryValue(root, kKey, name));
    }
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) RegDeleteKeyW(root, L"SOFTWARE\\Dravonik\\Test");
  }
  static constexpr const char* kKey = "SOFTWARE\\Dravonik\\Test";
};

TEST_F(Registry, StringValuesRoundTripExactly) {
  ASSERT_TRUE(HasRegistry());
  for (auto root : {RegistryRoot::LocalMachine, RegistryRoot::CurrentUser}) {
    // The values cover a leading blank with a trailing line break, characters outside ASCII, and
    // the empty string.
    for (const std::string value : {" device_x\r\n", "æøå ✅", ""}) {
      ASSERT_TRUE(WriteRegistryString(root, kKey, value.empty() ? "empty" : "text", value));
      const auto read = ReadRegistryString(root, kKey, value.empty() ? "empty" : "text");
      ASSERT_TRUE(read) << read.error().text();
      EXPECT_EQ(*read, value);
    }
  }
  ASSERT_TRUE(DeleteRegistryValue(RegistryRoot::LocalMachine, kKey, "text"));
  ASSERT_TRUE(DeleteRegistryValue(RegistryRoot::LocalMachine, kKey, "text"));  // already gone
  const auto gone = ReadRegistryString(RegistryRoot::LocalMachine, kKey, "text");
  ASSERT_FALSE(gone);
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // system's reason after it open.
  EXPECT_EQ(gone.error().text().rfind("read HKEY_LOCAL_MACHINE\\SOFTWARE\\Dravonik\\Test\\text: ", 0), 0u)
      << gone.error().text();
  // Here the key itself is missing, not just the value.
  EXPECT_TRUE(DeleteRegistryValue(RegistryRoot::CurrentUser, "SOFTWARE\\Dravonik\\NoSuchKey", "text"));
}

TEST(MachineGuid, IsTheInstallationGuid) {
  const auto guid = MachineGuid();
  ASSERT_TRUE(guid) << guid.error().text();
  EXPECT_TRUE(std::regex_match(*guid, std::regex("[0-9a-fA-F]{8}-([0-9a-fA-F]{4}-){3}[0-9a-fA-F]{12}"))) << *guid;
}

#else

TEST(Registry, NoneOnLinux) {
  EXPECT_FALSE(HasRegistry());
  EXPECT_FALSE(ReadRegistryString(RegistryRoot::LocalMachine, "SOFTWARE\\Dravonik", "DeviceID"));
  EXPECT_FALSE(WriteRegistryString(RegistryRoot::CurrentUser, "SOFTWARE\\Dravonik", "DeviceID", "x"));
}

TEST(MachineGuid, IsTheMachineIdFileWithoutItsLineBreak) {
  TempDir folder;
  const std::string path = JoinPath(folder.path(), "machine-id");
  const struct {
    const char* content;
    const char* want;  // null: an error
  } cases[] = {
      {"3d1219c7c4c5404aaa1f6d2a48adfda4\n", "3d1219c7c4c5404aaa1f6d2a48adfda4"},
      {"no-line-break", "no-line-break"},
      {" two\n\n", " two\n"},
      {"\n", nullptr},
      {"", nullptr},
  };
  // Only one line break is removed and blanks stay: " two\n\n" becomes " two\n", while "\n"
  // becomes empty and is therefore an error.
  for (const auto& c : cases) {
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before it is read.
    std::ofstream(path, std::ios::binary) << c.content;
    const auto id = ReadMachineID(path);
    if (c.want == nullptr) {
      ASSERT_FALSE(id) << c.content;
      EXPECT_EQ(id.error().text(), path + " is empty");
    } else {
      ASSERT_TRUE(id) << id.error().text();
      EXPECT_EQ(*id, c.want);
    }
  }
  EXPECT_FALSE(ReadMachineID(JoinPath(folder.path(), "missing")));

  // The real one is read the same way.
  const auto system = MachineGuid();
  const auto file = ReadMachineID("/etc/machine-id");
  // A machine may lack the file; then both calls have to fail alike and there is nothing to
  // compare.
  ASSERT_EQ(system.has_value(), file.has_value());
  if (system) {
    EXPECT_EQ(*system, *file);
  }
}

#endif

}  // namespace
}  // namespace dravonik::platform

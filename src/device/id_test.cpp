/*
 * Checks the identifier logic at two levels. FakeMachine replaces the four places with values in
 * memory, so the table tests can arrange reading order, denied writes and a missing GUID, then
 * compare the result, the attempted writes and the log lines. SystemDeviceID runs the public
 * functions on the system's own registry and files, with the folders moved into a temporary
 * directory through environment variables.
 */
#include "device/id.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "platform/files.h"
#include "platform/machine_storage.h"
#include "platform/process.h"
#include "platform/system_info.h"
#include "tests/support/environment.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace dravonik::device {
namespace {

using Messages = std::vector<std::string>;

// Four places in memory. Each holds a value, holds nothing (""), or fails to read; each write can be made to fail.
// The attempted writes are recorded by place number.
class FakeMachine {
 public:
  // A held value equal to this marker makes the read fail, which lets the case tables describe an
  // unreadable place as plain text.
  static constexpr const char* kUnreadable = "\x01unreadable";

  // Passing false imitates a system without a registry: places 1 and 2 are then absent, not merely
  // empty.
  explicit FakeMachine(bool registry = true) : registry_(registry) {}

  void Hold(int place, std::string value) { values_[place] = std::move(value); }
  void FailWrites(int place) { failingWrites_.insert(place); }

  // The numbers follow the reading order: 1 machine registry, 2 user registry, 3 machine file, 4
  // user file. The functions capture this object, so it must outlive the sources it hands out.
  IDSources Sources() {
    IDSources sources;
    if (registry_) {
      sources.machineRegistry = place(1);
      sources.userRegistry = place(2);
    }
    sources.machineFile = place(3);
    sources.userFile = place(4);
    sources.machineGuid = [this] { return guid; };
    sources.hostName = [] { return Result<std::string>("host"); };
    return sources;
  }

  // Read when the source is called, so a test may replace it beforehand. The default makes the
  // generated identifier the known digest of "abc".
  Result<std::string> guid = std::string("abc");
  std::vector<int> writes;
  std::map<int, std::string> written;

 private:
  IDPlace place(int number) {
    return {
        [this, number]() -> Result<std::string> {
          auto value = values_.find(number);
          // A place that was never given a value fails to read, just like one marked unreadable;
          // only a held "" reads as empty.
          if (value == values_.end() || value->second == kUnreadable) return Fail("unreadable");
          return value->second;
        },
        [this, number](const std::string& id) -> Result<> {
          // Recorded before the denial is decided, so the list shows refused attempts too, while
          // the map of written values holds successes only.
          writes.push_back(number);
          if (failingWrites_.contains(number)) return Failf("denied {}", number);
          // Kept apart from the held values: a write here does not change what a later read
          // returns.
          written[number] = id;
          return {};
        },
    };
  }

  bool registry_;
  std::map<int, std::string> values_;
  std::set<int> failingWrites_;
};

// SHA-256("abc") begins with ba7816bf8f01cfea414140de5dae2223.
constexpr const char* kIDOfAbc = "device_ba7816bf8f01cfea414140de5dae2223";

// Each case lists what the places hold, the value that must win and the one log line it must
// produce. Values with spaces and line ends must come back untouched. The log shows 20 characters
// and then "...", so "device_" with its 7 characters leaves room for 13 digits, and a shorter
// value appears whole.
TEST(DeviceID, FirstPlaceHoldingAValueWinsAsStored) {
  const std::string full = "device_0123456789abcdef0123456789abcdef";
  struct Case {
    const char* name;
    bool registry;
    std::map<int, std::string> held;
    std::string want;
    std::string logged;
  };
  const Case cases[] = {
      {"all four hold one",
       true,
       {{1, full}, {2, "b"}, {3, "c"}, {4, "d"}},
       full,
       "📋 Loaded device ID from LOCAL_MACHINE registry: device_0123456789abc..."},
      {"empty machine value is skipped",
       true,
       {{1, ""}, {2, "device_user"}, {3, "c"}},
       "device_user",
       "📋 Loaded device ID from CURRENT_USER registry: device_user..."},
      {"unreadable and empty places are skipped",
       true,
       {{1, FakeMachine::kUnreadable}, {2, ""}, {3, "device_file\n"}, {4, "d"}},
       "device_file\n",
       "📋 Loaded device ID from ProgramData: device_file\n..."},
      {"only the per-user file",
       true,
       {{1, ""}, {2, ""}, {3, ""}, {4, " spaced\r\n"}},
       " spaced\r\n",
       "📋 Loaded device ID from AppData:  spaced\r\n..."},
      {"no registry on this system",
       false,
       {{1, "ignored"}, {2, "ignored"}, {4, full}},
       full,
       "📋 Loaded device ID from AppData: device_0123456789abc..."},
      {"twenty characters, not bytes",
       true,
       {{1, "æøåæøåæøåæøåæøåæøåæøåæøå"}},
       "æøåæøåæøåæøåæøåæøåæøåæøå",
       "📋 Loaded device ID from LOCAL_MACHINE registry: æøåæøåæøåæøåæøåæøåæø..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine machine(c.registry);
    for (const auto& [place, value] : c.held) machine.Hold(place, value);
    LogCapture log;
    const auto id = getOrCreateDeviceID(machine.Sources());
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_EQ(*id, c.want);
    EXPECT_EQ(log.Text(), c.logged);
    // Loading must not write: a value found in a later place is not copied to the earlier ones.
    EXPECT_TRUE(machine.writes.empty());
  }
}

// The expected writes are place numbers in order, denied attempts included. With place 1 denied,
// for example, the sequence is 1, 2, 3: the user registry steps in, while the machine file is
// still tried and, once it succeeds, place 4 is left alone.
TEST(DeviceID, GeneratedFromMachineGuidAndSavedToTheFirstWritablePlaceOfEachKind) {
  struct Case {
    const char* name;
    bool registry;
    std::set<int> failing;
    std::vector<int> writes;
    Messages warnings;
  };
  const Case cases[] = {
      {"all writable", true, {}, {1, 3}, {}},
      {"machine registry denied",
       true,
       {1},
       {1, 2, 3},
       {"⚠️  Could not save to LOCAL_MACHINE registry (need admin): denied 1"}},
      {"both registry places denied",
       true,
       {1, 2},
       {1, 2, 3},
       {"⚠️  Could not save to LOCAL_MACHINE registry (need admin): denied 1",
        "⚠️  Could not save to CURRENT_USER registry: denied 2"}},
      {"machine file denied", true, {3}, {1, 3, 4}, {"⚠️  Could not save to ProgramData: denied 3"}},
      {"nothing writable",
       true,
       {1, 2, 3, 4},
       {1, 2, 3, 4},
       {"⚠️  Could not save to LOCAL_MACHINE registry (need admin): denied 1",
        "⚠️  Could not save to CURRENT_USER registry: denied 2",
        "⚠️  Could not save to ProgramData: denied 3"}},
      {"no registry", false, {}, {3}, {}},
      {"no registry, machine file denied", false, {3}, {3, 4}, {"⚠️  Could not save to ProgramData: denied 3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine machine(c.registry);
    // One empty and one unreadable place, with places 2 and 4 holding nothing, so all reading
    // fails to yield a value and the identifier must be generated.
    machine.Hold(1, "");
    machine.Hold(3, FakeMachine::kUnreadable);
    for (int place : c.failing) machine.FailWrites(place);
    LogCapture log;
    const auto id = getOrCreateDeviceID(machine.Sources());
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_EQ(*id, kIDOfAbc);
    EXPECT_EQ(machine.writes, c.writes);
    // Whichever places accepted the write must hold the same full identifier, not the shortened
    // form from the log.
    for (const auto& [place, value] : machine.written) EXPECT_EQ(value, kIDOfAbc) << "place " << place;
    Messages want = {"🆕 Generated new device ID: device_ba7816bf8f01c..."};
    want.insert(want.end(), c.warnings.begin(), c.warnings.end());
    // Compares the complete log, so it also shows that a failed write to the per-user file adds no
    // message.
    EXPECT_EQ(log.Messages(), want);
  }
}

// An unreadable GUID and an empty one must lead to the same source text and differ only in the
// warning. The fake host name is "host", so a computer called PC-1 gives "machine-PC-1-host".
TEST(DeviceID, FallsBackToTheMachineNamesWithoutMachineGuid) {
  struct Case {
    const char* name;
    Result<std::string> guid;
    std::string computerName;
    std::string source;
    std::string warning;
  };
  const Case cases[] = {
      {"unreadable", Fail("no such value"), "PC-1", "machine-PC-1-host",
       "⚠️  Could not get MachineGUID: no such value, using fallback"},
      {"unreadable, no computer name", Fail("no such value"), "", "machine-host-host",
       "⚠️  Could not get MachineGUID: no such value, using fallback"},
      {"empty", std::string(), "PC-1", "machine-PC-1-host",
       "⚠️  Could not get MachineGUID: MachineGUID is empty, using fallback"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for each case and restored at its end, so the real computer name of the test system
    // cannot affect the source text.
    ScopedEnv computer("COMPUTERNAME", c.computerName);
    FakeMachine machine;
    machine.guid = c.guid;
    LogCapture log;
    const auto id = getOrCreateDeviceID(machine.Sources());
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_EQ(*id, deviceIDFromSource(c.source).value());
    ASSERT_FALSE(log.Messages().empty());
    // The warning must come first, ahead of the line that reports the new identifier.
    EXPECT_EQ(log.Messages()[0], c.warning);
  }
}

TEST(DeviceID, IsDeviceAndThirtyTwoHexDigitsOfTheDigest) {
  EXPECT_EQ(deviceIDFromSource("abc").value(), kIDOfAbc);
  // SHA-256("") begins with e3b0c44298fc1c149afbf4c8996fb924.
  EXPECT_EQ(deviceIDFromSource("").value(), "device_e3b0c44298fc1c149afbf4c8996fb924");
}

// The real places of this system, moved into a temporary folder; on Windows the registry values are the test
// prefix's own and are removed before and after.
class SystemDeviceID : public testing::Test {
 protected:
  // Values left by an interrupted run would otherwise be loaded in place of a generated
  // identifier.
  void SetUp() override { removeRegistryValues(); }
  void TearDown() override { removeRegistryValues(); }

  // Returns nothing because the fatal assertion inside only works in a void function.
  static void removeRegistryValues() {
    if (!platform::HasRegistry()) return;
    for (auto root : {platform::RegistryRoot::LocalMachine, platform::RegistryRoot::CurrentUser})
      ASSERT_TRUE(platform::DeleteRegistryValue(root, "SOFTWARE\\Dravonik", "DeviceID"));
  }
  static Result<std::string> registryValue(platform::RegistryRoot root) {
    return platform::ReadRegistryString(root, "SOFTWARE\\Dravonik", "DeviceID");
  }
  // Builds the same folder and file names as the code under test, below the "machine" or "user"
  // folder that the environment variables point to.
  std::string placeFile(const char* top) const {
    return platform::JoinPath(platform::JoinPath(platform::JoinPath(root.path(), top), "Dravonik"), "device.id");
  }
  static void writeFile(const std::string& path, const std::string& text) {
    // The folder is made here because these tests place a file before the code under test has had
    // a chance to create it.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // Binary mode keeps line ends as given, so that "\r\n" is compared byte for byte on Windows
    // too.
    std::ofstream(path, std::ios::binary) << text;
  }

  // Declared first because the paths and variables below are built from it. Members are destroyed
  // in reverse order, so the environment is restored before the folder object goes.
  TempDir root;
  std::string machineFile = placeFile("machine");
  std::string userFile = placeFile("user");
  ScopedEnv programData{"ProgramData", platform::JoinPath(root.path(), "machine")};
  ScopedEnv appData{"APPDATA", platform::JoinPath(root.path(), "user")};
};

// Shows that the identifier depends on the machine and not on the stored copy: it is generated,
// read back, and generated again once the copies are gone, with the same result each time.
TEST_F(SystemDeviceID, SameIdentifierAfterDeletingEveryStoredCopy) {
  const auto guid = platform::MachineGuid();
  ASSERT_TRUE(guid) << guid.error().text();  // both test systems have one

  const auto first = GetOrCreateDeviceID();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(std::regex_match(*first, std::regex("device_[0-9a-f]{32}"))) << *first;
  EXPECT_EQ(*first, deviceIDFromSource(*guid).value());

  // Saved bare to the machine-wide places only, because they were writable.
  EXPECT_EQ(platform::ReadFile(machineFile).value_or("missing"), *first);
  // The per-user file is written only after the machine file has refused, which did not happen
  // here.
  EXPECT_FALSE(std::filesystem::exists(userFile));
  if (platform::HasRegistry()) {
    EXPECT_EQ(registryValue(platform::RegistryRoot::LocalMachine).value_or("missing"), *first);
    EXPECT_FALSE(registryValue(platform::RegistryRoot::CurrentUser));
  }

  EXPECT_EQ(GetOrCreateDeviceID().value_or(""), *first);  // read back
  // Both machine-wide copies have to go; with either one left, the last check would merely read it
  // back.
  removeRegistryValues();
  std::filesystem::remove(machineFile);
  EXPECT_EQ(GetOrCreateDeviceID().value_or(""), *first);  // made again
}

// Fills the places from the last to the first, so each new value must take over from the one
// before. The empty machine file and the empty machine registry value must be skipped, not
// returned.
TEST_F(SystemDeviceID, StoredValuesAreReadInOrderAndUsedAsStored) {
  writeFile(machineFile, "");
  writeFile(userFile, "device_from_user_file \n");
  EXPECT_EQ(GetOrCreateDeviceID().value_or(""), "device_from_user_file \n");

  writeFile(machineFile, "device_from_machine_file\r\n");
  EXPECT_EQ(GetOrCreateDeviceID().value_or(""), "device_from_machine_file\r\n");

  if (platform::HasRegistry()) {
    ASSERT_TRUE(
        platform::WriteRegistryString(platform::RegistryRoot::LocalMachine, "SOFTWARE\\Dravonik", "DeviceID", ""));
    ASSERT_TRUE(platform::WriteRegistryString(platform::RegistryRoot::CurrentUser, "SOFTWARE\\Dravonik", "DeviceID",
                                              "device_from_user_registry\n"));
    // The user registry value wins over both files, which still hold theirs.
    EXPECT_EQ(GetOrCreateDeviceID().value_or(""), "device_from_user_registry\n");
    ASSERT_TRUE(platform::WriteRegistryString(platform::RegistryRoot::LocalMachine, "SOFTWARE\\Dravonik", "DeviceID",
                                              " device_from_machine_registry"));
    EXPECT_EQ(GetOrCreateDeviceID().value_or(""), " device_from_machine_registry");
  }
}

TEST_F(SystemDeviceID, PerUserFileNeedsItsFolder) {
  // Overrides the fixture's value for this test only; being declared later, it is undone first.
  ScopedEnv noAppData("APPDATA", "");
#ifndef _WIN32
  // These are emptied as well, so that no per-user root can be found on systems other than
  // Windows.
  ScopedEnv noConfig("XDG_CONFIG_HOME", "");
  ScopedEnv noHome("HOME", "");
#endif
  // The lookup happens inside the read, so a missing folder shows up as a read error and not while
  // the sources are being built.
  const auto read = systemSources().userFile.read();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "APPDATA environment variable not set");
}

TEST(DeviceName, ComputerNameElseHostName) {
  {
    // The inner block ends this setting before the second part sets the variable to empty.
    ScopedEnv computer("COMPUTERNAME", "PC-7");
    EXPECT_EQ(GetDeviceName(), "PC-7");
  }
  ScopedEnv computer("COMPUTERNAME", "");
  const auto host = platform::HostName();
  // The expected name follows the system's own host name, so the test does not depend on which
  // machine runs it.
  EXPECT_EQ(GetDeviceName(), host && !host->empty() ? *host : "Unknown Device");
}

}  // namespace
}  // namespace dravonik::device

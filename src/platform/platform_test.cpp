/*
 * Exercises the platform layer against the real system: processes, elevation, service detection,
 * data folders and files. File tests work in temporary folders, and environment tests override
 * variables through scoped objects. Started programs are not waited for by the call that starts
 * them, so the tests poll for their effects until a deadline. Expectations that differ between
 * Windows and other systems are chosen by the preprocessor.
 */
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

#ifdef _WIN32
#include <windows.h>
// after windows.h
#include <tlhelp32.h>

#include <chrono>
#include <thread>
#else
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#endif

namespace dravonik::platform {
namespace {

#ifdef _WIN32
// True while a process of one of these executable names runs.
bool running(std::initializer_list<const wchar_t*> names) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  // Without a snapshot the answer is no, so a caller that waits for programs to end stops waiting.
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  bool found = false;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the structure's size is filled in beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && !found; more = Process32NextW(snapshot, &entry)) {
    for (const wchar_t* name : names) found = found || _wcsicmp(entry.szExeFile, name) == 0;
  }
  CloseHandle(snapshot);
  return found;
}
#endif

TEST(Platform, ExecutablePathIsThisProgram) {
  const auto path = ExecutablePath();
  ASSERT_TRUE(path) << path.error().text();
  const std::filesystem::path file(*path);
  EXPECT_TRUE(file.is_absolute()) << *path;
  EXPECT_TRUE(std::filesystem::exists(file)) << *path;
  // Ties the test to the name of the test executable, which has to be unit_tests.
  EXPECT_EQ(file.stem().string(), "unit_tests") << *path;
  EXPECT_EQ(DirName(*path), file.parent_path().string());
}

TEST(Platform, StartedProgramsRunOnTheirOwn) {
  TempDir folder;
  const std::string written = JoinPath(folder.path(), "written");
#ifdef _WIN32
  ASSERT_TRUE(StartProcess({"cmd", {"/c", "echo started>" + written}}));
#else
  // The arguments arrive as given: blanks, quotes and empty ones included.
  ASSERT_TRUE(StartProcess({"sh", {"-c", R"(printf '%s|' "$@" > "$0")", written, "a b", "c\"d", ""}}));
#endif
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string text;
  // The file may not exist yet, or may exist and still be empty because the shell creates it
  // before writing, so reading is repeated until text appears.
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream file(written);
    std::getline(file, text);
    if (!text.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
#ifdef _WIN32
  // Only the seven letters are compared, since getline leaves the carriage return that cmd writes
  // before the line feed.
  EXPECT_EQ(text.substr(0, 7), "started");
#else
  // The path is the script's $0, and printf repeats its format for each of the other three
  // arguments; the empty one adds only the last bar.
  EXPECT_EQ(text, "a b|c\"d||");
  // Nothing is left for this process to reap.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
#endif

  const auto missing = StartProcess({"dravonik-no-such-program", {}});
  ASSERT_FALSE(missing);
  // The message has to name the program that could not be started.
  EXPECT_NE(missing.error().text().find("dravonik-no-such-program"), std::string::npos) << missing.error().text();
}

TEST(Platform, AdministratorRights) {
#ifdef _WIN32
  EXPECT_TRUE(ElevationRequired());
  EXPECT_TRUE(IsAdmin());  // the tests run elevated: under Wine as root every process is
  // ShellExecute's convention applies: a value above 32 means success, and 32 or less is an error
  // code.
  EXPECT_GT(ShellRunAs("cmd.exe", "/c exit 0", ""), 32);
  // The program opens a console window (under Wine, a window of the X server): let it close before other tests,
  // which need the keyboard focus, run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The deadline keeps a console that stays open from blocking the test run; running out of time
  // is not a failure here.
  while (running({L"cmd.exe", L"conhost.exe"}) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
#else
  EXPECT_FALSE(ElevationRequired());
  EXPECT_EQ(IsAdmin(), geteuid() == 0);
  // Even an existing program is refused here, as there is no elevation to ask for.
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
  // Both variables are honoured on Linux too, where the Windows-style paths come back unchanged.
  EXPECT_EQ(UserDataRoot(), "C:\\Users\\x\\AppData\\Roaming");
  EXPECT_EQ(MachineDataRoot(), "C:\\ProgramData");
#ifndef _WIN32
  // An empty APPDATA counts as unset, which lets XDG_STATE_HOME decide.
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
  // With ProgramData empty, the machine root falls back to the default.
  EXPECT_EQ(MachineDataRoot(), "/var/lib");
#endif
}

TEST(Platform, FoldersAndTruncatedFiles) {
  TempDir root;
  const std::string folder = JoinPath(JoinPath(root.path(), "a"), "b");
  ASSERT_TRUE(CreateFolders(folder));
  ASSERT_TRUE(CreateFolders(folder));  // already there
  const std::string path = JoinPath(folder, "f.txt");
  // The second text is shorter on purpose: without truncation the file would read "secondand
  // longer".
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
  // The parent is a regular file, so no folder can be created below it.
  EXPECT_FALSE(CreateFolders(JoinPath(path, "below-a-file")));
  EXPECT_FALSE(CreatePrivateFolders(JoinPath(path, "below-a-file")));
}

TEST(Platform, TemporaryFilesExistenceAndRenames) {
  TempDir root;
  const std::string folder = JoinPath(root.path(), "private");
  ASSERT_TRUE(CreatePrivateFolders(folder));
#ifndef _WIN32
  // Exactly 0700: full access for the owner and none for group or others.
  EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);
#endif
  EXPECT_TRUE(PathExists(folder));
  const auto first = CreateTemporaryFile(folder, "write-test-*.probe");
  const auto second = CreateTemporaryFile(folder, "write-test-*.probe");
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(second) << second.error().text();
  // The same pattern used twice must give two different files.
  EXPECT_NE(*first, *second);
  for (const auto& path : {*first, *second}) {
    const std::string name = std::filesystem::path(path).filename().string();
    // The prefix has 11 characters and the suffix 6, so a length above 17 shows that the star was
    // replaced by at least one character.
    EXPECT_TRUE(name.starts_with("write-test-") && name.ends_with(".probe") && name.size() > 17) << name;
    EXPECT_EQ(DirName(path), folder);
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
  }
  // The folder has to exist already; it is not created along the way.
  EXPECT_FALSE(CreateTemporaryFile(JoinPath(folder, "missing"), "x-*"));

  // A rename replaces what has the new name.
  std::ofstream(*first) << "first";
  // The target already exists as an empty file, so reading "first" from it afterwards proves the
  // replacement.
  ASSERT_TRUE(RenameFile(*first, *second));
  EXPECT_FALSE(PathExists(*first));
  EXPECT_TRUE(PathExists(*second));
  std::ifstream in(*second);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "first");
  // The source is gone after the first rename, so repeating it has to fail.
  EXPECT_FALSE(RenameFile(*first, *second));
}

}  // namespace
}  // namespace dravonik::platform

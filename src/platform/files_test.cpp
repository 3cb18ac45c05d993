#include "platform/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

#include "platform/process.h"
#include "tests/support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
// windows.h first
#include <aclapi.h>
#else
#include <sys/stat.h>
#endif

namespace dravonik::platform {
namespace {

std::vector<std::string> folderEntries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  return names;
}

#ifdef _WIN32
using Sid = std::vector<BYTE>;

Sid wellKnown(WELL_KNOWN_SID_TYPE type) {
  DWORD size = SECURITY_MAX_SID_SIZE;
  Sid sid(size);
  EXPECT_TRUE(CreateWellKnownSid(type, nullptr, sid.data(), &size));
  sid.resize(size);
  return sid;
}

Sid processUser() {
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  std::vector<BYTE> information(512);
  DWORD size = 0;
  EXPECT_TRUE(GetTokenInformation(token, TokenUser, information.data(), 512, &size));
  CloseHandle(token);
  const PSID sid = reinterpret_cast<TOKEN_USER*>(information.data())->User.Sid;
  return Sid(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
}

struct Dacl {
  bool isProtected = false;
  std::set<std::pair<DWORD, Sid>> allowed;  // access mask and account of each allowing entry
  int others = 0;                           // entries of any other kind
};

// The file's access list as the system reports it.
Dacl readDacl(const std::string& path) {
  Dacl dacl;
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const std::wstring wide = std::filesystem::path(path).wstring();
  const DWORD status = GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                             &list, nullptr, &descriptor);
  EXPECT_EQ(status, static_cast<DWORD>(ERROR_SUCCESS));
  if (status != ERROR_SUCCESS) return dacl;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  EXPECT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
  dacl.isProtected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; list != nullptr && i < list->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(list, i, &ace)) continue;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      ++dacl.others;
      continue;
    }
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    const auto* sid = reinterpret_cast<const BYTE*>(&allowed->SidStart);
    dacl.allowed.emplace(allowed->Mask, Sid(sid, sid + GetLengthSid(const_cast<BYTE*>(sid))));
  }
  LocalFree(descriptor);
  return dacl;
}

bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// Only the expected accounts may open the file, and nothing is inherited from the folder.
void expectPrivate(const std::string& path, const std::set<std::pair<DWORD, Sid>>& expected) {
  const Dacl dacl = readDacl(path);
  EXPECT_EQ(dacl.allowed, expected);
  EXPECT_TRUE(dacl.isProtected || underWine());
  EXPECT_EQ(dacl.others, 0);
}
#else
void expectPrivate(const std::string& path) {
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}
#endif

TEST(SecretFile, WritesWholeReplacesAndReadsBack) {
  for (const auto scope : {SecretScope::Machine, SecretScope::User}) {
    SCOPED_TRACE(scope == SecretScope::Machine ? "machine" : "user");
    TempDir root;
    const std::string path = JoinPath(root.path(), ".credentials");
    {
      // An older file with ordinary rights, as a earlier version or another program may have left it.
      std::ofstream old(path);
      old << "an old and much longer content";
    }
#ifdef _WIN32
    // Wine keeps no access list for a file: it turns the list into Unix mode bits and reports one made from them
    // (SYSTEM and the Unix owner, who is the process's user, with Everyone when the file is world-readable). What it
    // can show is that the written file is no longer readable by everyone, as the old one was.
    const Sid system = wellKnown(WinLocalSystemSid);
    const Sid reader =
        scope == SecretScope::Machine && !underWine() ? wellKnown(WinBuiltinAdministratorsSid) : processUser();
    const std::set<std::pair<DWORD, Sid>> expected = {{FILE_ALL_ACCESS, reader}, {FILE_ALL_ACCESS, system}};
    ASSERT_NE(readDacl(path).allowed, expected);  // the old file's rights are wider
#else
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
#endif
    const std::string first = R"({"email":"a@b.c","access_token":"t1"})";
    const std::string second("\0binary\xff\r\nsecond", 16);
    for (const std::string& content : {first, second}) {
      const auto written = WriteSecretFile(path, content, scope);
      ASSERT_TRUE(written) << written.error().text();
      const auto read = ReadFile(path);
      ASSERT_TRUE(read) << read.error().text();
      EXPECT_EQ(*read, content);
    }
    EXPECT_EQ(folderEntries(root.path()), std::vector<std::string>{".credentials"});  // no temporary file remains

#ifdef _WIN32
    expectPrivate(path, expected);
#else
    expectPrivate(path);
#endif
  }
}

// A file that is opened for writing again, as the log is at every start, loses the wider rights it had.
TEST(SecretFile, OpenedTruncatedAndNarrowedAlsoWhenItExisted) {
  TempDir root;
  const std::string path = JoinPath(root.path(), "agent.log");
  {
    std::ofstream old(path);
    old << "an old and much longer content";
  }
#ifdef _WIN32
  const std::set<std::pair<DWORD, Sid>> expected = {{FILE_ALL_ACCESS, processUser()},
                                                    {FILE_ALL_ACCESS, wellKnown(WinLocalSystemSid)}};
  ASSERT_NE(readDacl(path).allowed, expected);  // the old file's rights are wider
#else
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
#endif
  for (const char* text : {"first", "second"}) {
    auto file = OpenSecretTruncated(path, SecretScope::User);
    ASSERT_TRUE(file) << file.error().text();
    std::fputs(text, *file);
    ASSERT_TRUE(SyncToDisk(*file));
    std::fclose(*file);
  }
  EXPECT_EQ(ReadFile(path).value_or(""), "second");
#ifdef _WIN32
  expectPrivate(path, expected);
#else
  expectPrivate(path);
#endif

  const std::string inMissingFolder = JoinPath(JoinPath(root.path(), "missing"), "agent.log");
  const auto missing = OpenSecretTruncated(inMissingFolder, SecretScope::User);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("open " + inMissingFolder + ": ")) << missing.error().text();
}

TEST(SecretFile, ErrorsNameTheOperationAndPath) {
  TempDir root;
  const std::string missing = JoinPath(root.path(), "missing");
  const std::string inMissingFolder = JoinPath(missing, ".credentials");

  const auto read = ReadFile(missing);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().text().starts_with("open " + missing + ": ")) << read.error().text();

  const auto removed = RemoveFile(missing);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().text().starts_with("remove " + missing + ": ")) << removed.error().text();

  const auto written = WriteSecretFile(inMissingFolder, "x", SecretScope::User);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().text().starts_with("write " + inMissingFolder + ": ")) << written.error().text();

  const std::string present = JoinPath(root.path(), "present");
  ASSERT_TRUE(WriteSecretFile(present, "x", SecretScope::User));
  ASSERT_TRUE(RemoveFile(present));
  EXPECT_FALSE(std::filesystem::exists(present));
  EXPECT_TRUE(folderEntries(root.path()).empty());
}

}  // namespace
}  // namespace dravonik::platform

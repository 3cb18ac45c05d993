/*
 * Wraps Windows file operations behind UTF-8 paths and Result errors: folders, temporary and
 * secret files, listings, removal, and open files read or written in pieces. Secret files are
 * built in steps: account SIDs make an access list, the list makes a security descriptor, and the
 * descriptor is given to the call that creates the file. Attributes from a path, a folder listing
 * or an open handle pass through one conversion, so they yield the same kind of status. Error
 * codes are read before clean-up calls that could replace them.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// windows.h first
#include <aclapi.h>
#include <bcrypt.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/windows/strings_win.h"

namespace dravonik::platform {

// Creates each missing level from the top down by cutting the path at its separators. C:\\a\\b
// tries C:\\a and then C:\\a\\b; the bare drive C: is skipped because it cannot be created.
Result<> CreateFolders(const std::string& path) {
  std::wstring wide = Widen(path);
  for (size_t i = 0; i <= wide.size(); ++i) {
    if (i < wide.size() && wide[i] != L'\\' && wide[i] != L'/') continue;
    const std::wstring partial = wide.substr(0, i);
    if (partial.empty() || (partial.size() == 2 && partial[1] == L':')) continue;
    // A level that is already there counts as done, also when another process made it a moment
    // ago.
    if (!CreateDirectoryW(partial.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
      return Failf("mkdir {}: {}", Narrow(partial), SystemErrorText(GetLastError()));
  }
  // The loop also accepts a plain file with that name as existing, so the end result is checked
  // once more.
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
    return Failf("mkdir {}: not a directory", path);
  return {};
}

Result<> CreatePrivateFolders(const std::string& path) { return CreateFolders(path); }

// True for folders as well as files. Any failure to get the attributes gives false, whatever its
// cause.
bool PathExists(const std::string& path) { return GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

// Leaves an empty, closed file behind and returns its path; removing it is up to the caller.
Result<std::string> CreateTemporaryFile(const std::string& folder, std::string_view pattern) {
  const size_t star = pattern.find('*');
  // The number takes the place of the first star: "log-*.txt" becomes "log-", the number and
  // ".txt". Without a star the whole pattern is the prefix and the number comes last.
  const std::string prefix(pattern.substr(0, star));
  const std::string suffix(star == std::string_view::npos ? "" : pattern.substr(star + 1));
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::uint32_t random = 0;
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&random), sizeof(random),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      return Failf("create temporary file in {}: no random name", folder);
    const std::string path = JoinPath(folder, prefix + std::to_string(random) + suffix);
    // CREATE_NEW checks and creates in one step, so two callers cannot both get the same name.
    const HANDLE file =
        CreateFileW(Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      CloseHandle(file);
      return path;
    }
    // Only a taken name is worth another number; other errors would come back on each attempt.
    if (GetLastError() != ERROR_FILE_EXISTS)
      return Failf("create temporary file in {}: {}", folder, SystemErrorText(GetLastError()));
  }
  return Failf("create temporary file in {}: no free name", folder);
}

// Replaces an existing target file. Copying is not allowed as a fallback, so a move to another
// volume fails.
Result<> RenameFile(const std::string& from, const std::string& to) {
  if (!MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING))
    return Failf("rename {} {}: {}", from, to, SystemErrorText(GetLastError()));
  return {};
}

Result<std::FILE*> OpenTruncated(const std::string& path) {
  std::FILE* file = _wfopen(Widen(path).c_str(), L"wbN");  // N: not inherited by child processes
  if (file == nullptr) return Failf("open {}: {}", path, SystemErrorText(GetLastError()));
  return file;
}

Result<> SyncToDisk(std::FILE* file) {
  // The C library's own buffer has to reach the system first, or the flush below would miss those
  // bytes.
  if (std::fflush(file) != 0) return Fail("sync: flush failed");
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  if (!FlushFileBuffers(handle)) return Failf("sync: {}", SystemErrorText(GetLastError()));
  return {};
}

namespace {

using Sid = std::vector<BYTE>;

// Starts with the largest possible SID and cuts it to its real size, which secretAcl adds up for
// its list.
Result<Sid> wellKnownSid(WELL_KNOWN_SID_TYPE type) {
  DWORD size = SECURITY_MAX_SID_SIZE;
  Sid sid(size);
  if (!CreateWellKnownSid(type, nullptr, sid.data(), &size)) return Fail(SystemErrorText(GetLastError()));
  sid.resize(size);
  return sid;
}

// The user of this process's token: the account the per-user copy belongs to.
Result<Sid> tokenUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return Fail(SystemErrorText(GetLastError()));
  DWORD size = 0;
  // Meant to fail: it only reports how many bytes the user information takes.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> information(size);
  const bool read = size > 0 && GetTokenInformation(token, TokenUser, information.data(), size, &size);
  // Saved now because CloseHandle may change it.
  const DWORD error = GetLastError();
  CloseHandle(token);
  if (!read) return Fail(SystemErrorText(error));
  const PSID user = reinterpret_cast<const TOKEN_USER*>(information.data())->User.Sid;
  const auto* bytes = static_cast<const BYTE*>(user);
  // The SID lies inside the local buffer, so its bytes are copied out before that buffer goes
  // away.
  return Sid(bytes, bytes + GetLengthSid(user));
}

// A DACL that grants full control to the scope's accounts and nothing to anyone else.
Result<std::vector<BYTE>> secretAcl(SecretScope scope) {
  auto system = wellKnownSid(WinLocalSystemSid);
  if (!system) return std::unexpected(system.error());
  // Machine secrets are for administrators, other scopes for the current user; the system account
  // is added in both cases.
  auto reader = scope == SecretScope::Machine ? wellKnownSid(WinBuiltinAdministratorsSid) : tokenUserSid();
  if (!reader) return std::unexpected(reader.error());
  const Sid* sids[] = {&*reader, &*system};
  DWORD size = sizeof(ACL);
  // An entry already contains the first DWORD of its SID, hence the subtraction. With a 16-byte
  // administrators SID and a 12-byte system SID the list takes 8 + (12 - 4 + 16) + (12 - 4 + 12) =
  // 52 bytes.
  for (const Sid* sid : sids) size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + static_cast<DWORD>(sid->size());
  std::vector<BYTE> acl(size);
  auto* list = reinterpret_cast<ACL*>(acl.data());
  if (!InitializeAcl(list, size, ACL_REVISION)) return Fail(SystemErrorText(GetLastError()));
  for (const Sid* sid : sids) {
    if (!AddAccessAllowedAce(list, ACL_REVISION, FILE_ALL_ACCESS, const_cast<BYTE*>(sid->data())))
      return Fail(SystemErrorText(GetLastError()));
  }
  return acl;
}

// Creates a new file beside the target with the given security, under a name no other writer uses.
Result<std::pair<HANDLE, std::wstring>> createTemporary(const std::wstring& target, SECURITY_ATTRIBUTES* security) {
  // Shared by all threads of the process, while the process id in the name keeps other processes
  // apart.
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::wstring name =
        target + L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(counter++);
    const HANDLE file =
        CreateFileW(name.c_str(), GENERIC_WRITE, 0, security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) return std::pair{file, name};
    // The name may be left over from an earlier process with the same id; the next number is tried
    // then.
    if (GetLastError() != ERROR_FILE_EXISTS) return Fail(SystemErrorText(GetLastError()));
  }
  return Fail("no free temporary file name");
}

// Writes everything, then flushes, so the content is on disk before the caller renames the file.
Result<> writeAll(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1 << 20));
    DWORD written = 0;
    if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr)) return Fail(SystemErrorText(GetLastError()));
    // Moves on by what was really written, so a short write is continued and not lost.
    bytes.remove_prefix(written);
  }
  if (!FlushFileBuffers(file)) return Fail(SystemErrorText(GetLastError()));
  return {};
}

// A descriptor with that list as its protected DACL: nothing is inherited from the folder, so the list is the whole
// of who may open the file. It points into `acl`, which must outlive it.
Result<SECURITY_DESCRIPTOR> protectedDescriptor(std::vector<BYTE>& acl) {
  SECURITY_DESCRIPTOR descriptor;
  if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&descriptor, TRUE, reinterpret_cast<ACL*>(acl.data()), FALSE) ||
      !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
    return Fail(SystemErrorText(GetLastError()));
  // Returning a copy works because the descriptor points to the list and not into itself.
  return descriptor;
}

}  // namespace

// Writes into the target itself through a stream that the caller must close. WriteSecretFile
// instead keeps the old content until the new one is complete.
Result<std::FILE*> OpenSecretTruncated(const std::string& path, SecretScope scope) {
  auto acl = secretAcl(scope);
  if (!acl) return Wrap(acl.error(), fmt::format("open {}", path));
  auto descriptor = protectedDescriptor(*acl);
  if (!descriptor) return Wrap(descriptor.error(), fmt::format("open {}", path));
  SECURITY_ATTRIBUTES security{sizeof(security), &*descriptor, FALSE};  // not inherited by child processes
  // The rights above only apply to a new file: an old one is removed first (its content goes anyway), and when that
  // fails (another program holds it open) its rights are replaced once it is open.
  const std::wstring wide = Widen(path);
  DeleteFileW(wide.c_str());
  // WRITE_DAC is asked for because SetSecurityInfo below changes the rights through this same
  // handle.
  const HANDLE handle = CreateFileW(wide.c_str(), GENERIC_WRITE | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    &security, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Failf("open {}: {}", path, SystemErrorText(GetLastError()));
  // CREATE_ALWAYS succeeds in both cases and tells only through the last error that a file was
  // already there, so no other call may come in between.
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    const DWORD status =
        SetSecurityInfo(handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                        nullptr, nullptr, reinterpret_cast<ACL*>(acl->data()), nullptr);
    if (status != ERROR_SUCCESS) {
      CloseHandle(handle);
      return Failf("open {}: cannot make it private: {}", path, SystemErrorText(status));
    }
  }
  // From here the descriptor owns the handle, and after _fdopen the stream owns the descriptor.
  // Each failure path therefore closes only the outermost owner.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    return Failf("open {}: no descriptor for the handle", path);
  }
  std::FILE* file = _fdopen(fd, "wb");
  if (file == nullptr) {
    _close(fd);
    return Failf("open {}: no stream for the descriptor", path);
  }
  return file;
}

// Readers find either the complete old file or the complete new one. On failure the old file stays
// as it was and the temporary one is deleted.
Result<> WriteSecretFile(const std::string& path, std::string_view bytes, SecretScope scope) {
  auto acl = secretAcl(scope);
  if (!acl) return Wrap(acl.error(), fmt::format("write {}", path));
  auto descriptor = protectedDescriptor(*acl);
  if (!descriptor) return Wrap(descriptor.error(), fmt::format("write {}", path));
  SECURITY_ATTRIBUTES security{sizeof(security), &*descriptor, FALSE};

  // A new file, renamed over the old one: creating over an existing file would keep the old file's rights.
  const std::wstring target = Widen(path);
  auto temporary = createTemporary(target, &security);
  if (!temporary) return Wrap(temporary.error(), fmt::format("write {}", path));
  const auto& [file, name] = *temporary;
  auto written = writeAll(file, bytes);
  // Closed before the rename, since the file was opened without any sharing. A close error counts
  // only if writing went well, so the first error is kept.
  if (!CloseHandle(file) && written) written = Fail(SystemErrorText(GetLastError()));
  // Write-through makes the call return only after the move has reached the disk.
  if (written && !MoveFileExW(name.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    written = Fail(SystemErrorText(GetLastError()));
  if (!written) {
    DeleteFileW(name.c_str());
    return Wrap(written.error(), fmt::format("write {}", path));
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  // Readers share delete access so that a writer can rename a new version over the file meanwhile.
  const HANDLE file =
      CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Failf("open {}: {}", path, SystemErrorText(GetLastError()));
  std::string content;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    DWORD count = 0;
    // The leading :: selects the Windows function; the plain name would mean the function defined
    // here.
    if (!::ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &count, nullptr)) {
      const DWORD error = GetLastError();
      CloseHandle(file);
      return Failf("read {}: {}", path, SystemErrorText(error));
    }
    // A successful read of zero bytes marks the end of the file.
    if (count == 0) break;
    content.append(buffer.data(), count);
  }
  CloseHandle(file);
  return content;
}

// A missing file is an error here, whereas RemoveTree accepts it.
Result<> RemoveFile(const std::string& path) {
  if (!DeleteFileW(Widen(path).c_str())) return Failf("remove {}: {}", path, SystemErrorText(GetLastError()));
  return {};
}

namespace {

std::int64_t unixNanoseconds(FILETIME time) {
  // FILETIME counts 100 ns steps since 1601-01-01.
  const std::int64_t ticks = (static_cast<std::int64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  // Subtracting first keeps the product in range: present-day ticks of about 1.3e17 times 100
  // would exceed the 64-bit limit of about 9.2e18. 116444736010000000 ticks leave 10000000, which
  // is 1000000000 ns or one second.
  return (ticks - 116444736000000000LL) * 100;
}

// Joins the two halves of the size: high 1 and low 5 give 4294967301 bytes. Folders report 0.
PathStatus statusOf(DWORD attributes, DWORD sizeHigh, DWORD sizeLow, FILETIME modified) {
  const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return {.isFolder = folder,
          .isRegularFile = !folder && (attributes & FILE_ATTRIBUTE_DEVICE) == 0,
          .size = folder ? 0 : static_cast<std::int64_t>((static_cast<std::uint64_t>(sizeHigh) << 32) | sizeLow),
          .modifiedNanoseconds = unixNanoseconds(modified)};
}

}  // namespace

// Describes a symbolic link itself, while ReadableFile::Open follows it to its target.
Result<PathStatus> StatPath(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(Widen(path).c_str(), GetFileExInfoStandard, &data))
    return Failf("stat {}: {}", path, SystemErrorText(GetLastError()));
  return statusOf(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow, data.ftLastWriteTime);
}

Result<std::vector<FolderEntry>> ReadFolder(const std::string& path) {
  std::wstring pattern = Widen(path);
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return Failf("open {}: {}", path, SystemErrorText(GetLastError()));
  std::vector<FolderEntry> entries;
  do {
    const std::wstring name = found.cFileName;
    // In a do-while loop, continue still runs the condition, so the next entry is fetched.
    if (name == L"." || name == L"..") continue;
    entries.push_back({Narrow(name), statusOf(found.dwFileAttributes, found.nFileSizeHigh, found.nFileSizeLow,
                                              found.ftLastWriteTime)});
  } while (FindNextFileW(search, &found));
  // The loop ends on any failure; only this code, read before FindClose, tells a complete listing
  // from a broken one. A broken one is dropped as a whole.
  const DWORD error = GetLastError();
  FindClose(search);
  if (error != ERROR_NO_MORE_FILES) return Failf("readdir {}: {}", path, SystemErrorText(error));
  // The system promises no order, so sorting by name makes the result repeatable.
  std::ranges::sort(entries, {}, &FolderEntry::name);
  return entries;
}

std::vector<std::string> DriveRoots() {
  std::vector<std::string> roots;
  const DWORD present = GetLogicalDrives();
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    // Bit 0 stands for A, so a mask of binary 1100 means C and D.
    if ((present & (1u << (letter - 'A'))) == 0) continue;
    const std::string root = std::string(1, letter) + ":\\";
    // A drive without a medium (an empty card reader) does not answer and is left out.
    if (GetFileAttributesW(Widen(root).c_str()) != INVALID_FILE_ATTRIBUTES) roots.push_back(root);
  }
  return roots;
}

PathStyle NativePathStyle() { return PathStyle::Windows; }

namespace {

// Works depth first, because Windows removes only empty folders. A path that does not exist counts
// as removed.
Result<> removeTree(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
    return Failf("remove {}: {}", Narrow(path), SystemErrorText(error));
  }
  // Windows refuses to delete entries marked read-only.
  if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  // A junction or symbolic link to a folder is removed as a link, never followed.
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WIN32_FIND_DATAW found{};
    const HANDLE search =
        FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    Result<> result;
    // If the folder cannot be listed, the attempt to remove it below reports the error.
    if (search != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        // One failure does not stop the others: the rest is still removed and the first error is
        // the one returned.
        if (auto removed = removeTree(path + L"\\" + name); !removed && result) result = removed;
      } while (FindNextFileW(search, &found));
      // An open search would keep the folder in use, so it ends before the folder is removed.
      FindClose(search);
    }
    if (!result) return result;
    if (!RemoveDirectoryW(path.c_str())) return Failf("remove {}: {}", Narrow(path), SystemErrorText(GetLastError()));
    return {};
  }
  // A link to a folder is still a folder entry, which DeleteFileW would refuse.
  const bool removed =
      (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
  if (!removed) return Failf("remove {}: {}", Narrow(path), SystemErrorText(GetLastError()));
  return {};
}

}  // namespace

Result<> RemoveTree(const std::string& path) {
  if (path.empty()) return {};
  return removeTree(Widen(path));
}

Result<ReadableFile> ReadableFile::Open(const std::string& path) {
  const HANDLE file =
      CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Failf("open {}: {}", path, SystemErrorText(GetLastError()));
  BY_HANDLE_FILE_INFORMATION information{};
  // Asks the open handle and not the path, so the status belongs to the very file that will be
  // read. Pipes, consoles and devices are turned away.
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &information) ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    CloseHandle(file);
    return Failf("open {}: not a regular file", path);
  }
  return ReadableFile(reinterpret_cast<std::intptr_t>(file), path,
                      statusOf(information.dwFileAttributes, information.nFileSizeHigh, information.nFileSizeLow,
                               information.ftLastWriteTime));
}

void ReadableFile::close() {
  // Storing -1 first makes a second close do nothing.
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, -1)));
}

// Counts from the start of the file. A position past the end is accepted, and reading there gives
// 0 bytes.
Result<> ReadableFile::Seek(std::int64_t offset) {
  LARGE_INTEGER position{};
  position.QuadPart = offset;
  if (!SetFilePointerEx(reinterpret_cast<HANDLE>(handle_), position, nullptr, FILE_BEGIN))
    return Failf("seek {}: {}", path_, SystemErrorText(GetLastError()));
  return {};
}

// Returns up to 1 GiB per call, possibly less than the buffer holds; 0 for a non-empty buffer
// means the end.
Result<std::size_t> ReadableFile::Read(std::span<std::uint8_t> buffer) {
  DWORD count = 0;
  const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), buffer.data(), wanted, &count, nullptr))
    return Failf("read {}: {}", path_, SystemErrorText(GetLastError()));
  return static_cast<std::size_t>(count);
}

// Fails if the path already exists. Others may read the file while it is open, but not write to
// it.
Result<WritableFile> WritableFile::CreateNew(const std::string& path) {
  const HANDLE file = CreateFileW(Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Failf("open {}: {}", path, SystemErrorText(GetLastError()));
  return WritableFile(reinterpret_cast<std::intptr_t>(file), path);
}

// After an error, part of the bytes may already be in the file.
Result<> WritableFile::Write(std::span<const std::uint8_t> bytes) {
  if (handle_ == -1) return Failf("write {}: file already closed", path_);
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(reinterpret_cast<HANDLE>(handle_), bytes.data(), wanted, &written, nullptr))
      return Failf("write {}: {}", path_, SystemErrorText(GetLastError()));
    bytes = bytes.subspan(written);
  }
  return {};
}

// Can be called again without effect. The handle is given up even when closing fails, so the error
// is reported once.
Result<> WritableFile::Close() {
  if (handle_ == -1) return {};
  if (!CloseHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, -1))))
    return Failf("close {}: {}", path_, SystemErrorText(GetLastError()));
  return {};
}

}  // namespace dravonik::platform

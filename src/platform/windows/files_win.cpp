#include <io.h>
#include <windows.h>

#include "platform/files.h"
#include "platform/windows/strings_win.h"

namespace dravonik::platform {

Result<> CreateFolders(const std::string& path) {
  std::wstring wide = Widen(path);
  for (size_t i = 0; i <= wide.size(); ++i) {
    if (i < wide.size() && wide[i] != L'\\' && wide[i] != L'/') continue;
    const std::wstring partial = wide.substr(0, i);
    if (partial.empty() || (partial.size() == 2 && partial[1] == L':')) continue;
    if (!CreateDirectoryW(partial.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
      return Failf("mkdir {}: {}", Narrow(partial), SystemErrorText(GetLastError()));
  }
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
    return Failf("mkdir {}: not a directory", path);
  return {};
}

Result<std::FILE*> OpenTruncated(const std::string& path) {
  std::FILE* file = _wfopen(Widen(path).c_str(), L"wbN");  // N: not inherited by child processes
  if (file == nullptr) return Failf("open {}: {}", path, SystemErrorText(GetLastError()));
  return file;
}

Result<> SyncToDisk(std::FILE* file) {
  if (std::fflush(file) != 0) return Fail("sync: flush failed");
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  if (!FlushFileBuffers(handle)) return Failf("sync: {}", SystemErrorText(GetLastError()));
  return {};
}

}  // namespace dravonik::platform

/*
 * Probes whether a file can be opened for writing, hard-links files and names the agent's
 * download. Both file operations open the file first and let Windows' sharing rules tell whether
 * another process is in the way.
 */
#include <windows.h>

#include "base/format.h"
#include "platform/files.h"
#include "platform/update_files.h"
#include "platform/windows/strings_win.h"

namespace dravonik::platform {

// Only an existing file is opened, so the probe creates and changes nothing. A running program's
// image refuses write access and thus reports InUse.
FileAccess ProbeReadWrite(const std::string& path) {
  const HANDLE file = CreateFileW(Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
    return FileAccess::Free;
  }
  const DWORD error = GetLastError();
  // Every failure other than a missing file or folder counts as InUse, denied access included.
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? FileAccess::Missing : FileAccess::InUse;
}

Result<> LinkFile(const std::string& existing, const std::string& link) {
  // Opening for deletion fails while another process holds the file without delete sharing; kept open, it also
  // stops anyone from starting to hold it so until the link exists.
  const HANDLE file =
      CreateFileW(Widen(existing).c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Failf("link {} {}: {}", existing, link, SystemErrorText(GetLastError()));
  const bool linked = CreateHardLinkW(Widen(link).c_str(), Widen(existing).c_str(), nullptr);
  // Read before CloseHandle, which could overwrite the thread's last error.
  const DWORD error = GetLastError();
  CloseHandle(file);
  if (!linked) return Failf("link {} {}: {}", existing, link, SystemErrorText(error));
  return {};
}

Result<std::FILE*> OpenProgramTruncated(const std::string& path) { return OpenTruncated(path); }

std::string AgentAssetName(std::string_view tag) { return fmt::format("dravonik-agent-{}.exe", tag); }

}  // namespace dravonik::platform

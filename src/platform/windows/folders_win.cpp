/*
 * Finds the folders for user, machine and temporary data from environment variables, with fixed
 * paths as a fallback in places.
 */
#include "platform/folders.h"
#include "platform/process.h"

namespace dravonik::platform {

std::string UserDataRoot() { return GetEnv("APPDATA"); }

std::string UserConfigRoot() { return GetEnv("APPDATA"); }

std::string UserCacheRoot() { return GetEnv("LOCALAPPDATA"); }

std::string MachineDataRoot() { return GetEnv("ProgramData"); }

std::string DefaultMachineDataRoot() { return "C:\\ProgramData"; }

std::string HomeFolder() { return GetEnv("USERPROFILE"); }

// An empty TMP or TEMP counts as unset; a SystemRoot of D:\Windows then gives D:\Windows\Temp.
std::string TemporaryFolder() {
  for (const char* name : {"TMP", "TEMP"}) {
    if (auto folder = GetEnv(name); !folder.empty()) return folder;
  }
  if (auto windows = GetEnv("SystemRoot"); !windows.empty()) return windows + "\\Temp";
  return "C:\\Windows\\Temp";
}

}  // namespace dravonik::platform

#pragma once

#include <string>

namespace dravonik::platform {

// Root folder of per-user application data: APPDATA on Windows; on Linux APPDATA when it is set, else the user's XDG
// state folder. Empty when there is none.
std::string UserDataRoot();

// Root folder of per-user settings: APPDATA on Windows; on Linux APPDATA when it is set, else the user's XDG config
// folder ($XDG_CONFIG_HOME, else ~/.config). Empty when there is none.
std::string UserConfigRoot();

// Root folder of per-user caches: LOCALAPPDATA on Windows; on Linux the user's XDG cache folder ($XDG_CACHE_HOME,
// else ~/.cache). Empty when there is none.
std::string UserCacheRoot();

// Root folder of machine-wide application data: ProgramData on Windows; on Linux ProgramData when it is set, else
// /var/lib. Empty when there is none.
std::string MachineDataRoot();

// The system's machine-wide data folder, for when ProgramData is not set: C:\ProgramData on Windows, /var/lib on Linux.
std::string DefaultMachineDataRoot();

// The user's home folder: USERPROFILE on Windows, HOME on Linux. Empty when there is none.
std::string HomeFolder();

// The system's folder for temporary files: TMP, TEMP or the Windows folder's Temp on Windows; TMPDIR or /tmp on Linux.
std::string TemporaryFolder();

}  // namespace dravonik::platform

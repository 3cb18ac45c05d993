#pragma once

#include <string>

namespace dravonik::platform {

// Root folder of per-user application data: APPDATA on Windows; on Linux APPDATA when it is set, else the user's XDG
// state folder. Empty when there is none.
std::string UserDataRoot();

// Root folder of machine-wide application data: ProgramData on Windows; on Linux ProgramData when it is set, else
// /var/lib. Empty when there is none.
std::string MachineDataRoot();

}  // namespace dravonik::platform

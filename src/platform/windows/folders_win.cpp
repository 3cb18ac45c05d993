#include "platform/folders.h"
#include "platform/process.h"

namespace dravonik::platform {

std::string UserDataRoot() { return GetEnv("APPDATA"); }

std::string UserConfigRoot() { return GetEnv("APPDATA"); }

std::string UserCacheRoot() { return GetEnv("LOCALAPPDATA"); }

std::string MachineDataRoot() { return GetEnv("ProgramData"); }

std::string DefaultMachineDataRoot() { return "C:\\ProgramData"; }

}  // namespace dravonik::platform

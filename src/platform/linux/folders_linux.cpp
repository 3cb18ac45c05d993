/*
 * Picks the base folders for user, machine and temporary data from environment variables: the
 * first non-empty one wins, then a default. Nothing is created or checked on disk. The user
 * folders end in an empty string when HOME is missing too, which callers must handle.
 */
#include "platform/folders.h"
#include "platform/process.h"

namespace dravonik::platform {

std::string UserDataRoot() {
  if (auto appData = GetEnv("APPDATA"); !appData.empty()) return appData;
  if (auto state = GetEnv("XDG_STATE_HOME"); !state.empty()) return state;
  if (auto home = GetEnv("HOME"); !home.empty()) return JoinPath(home, ".local/state");
  return "";
}

// With APPDATA set this is the same folder as UserDataRoot, so names below the two must not clash.
std::string UserConfigRoot() {
  if (auto appData = GetEnv("APPDATA"); !appData.empty()) return appData;
  if (auto config = GetEnv("XDG_CONFIG_HOME"); !config.empty()) return config;
  if (auto home = GetEnv("HOME"); !home.empty()) return JoinPath(home, ".config");
  return "";
}

std::string UserCacheRoot() {
  if (auto cache = GetEnv("XDG_CACHE_HOME"); !cache.empty()) return cache;
  if (auto home = GetEnv("HOME"); !home.empty()) return JoinPath(home, ".cache");
  return "";
}

std::string MachineDataRoot() {
  if (auto programData = GetEnv("ProgramData"); !programData.empty()) return programData;
  return DefaultMachineDataRoot();
}

std::string DefaultMachineDataRoot() { return "/var/lib"; }

std::string HomeFolder() { return GetEnv("HOME"); }

std::string TemporaryFolder() {
  if (auto folder = GetEnv("TMPDIR"); !folder.empty()) return folder;
  return "/tmp";
}

}  // namespace dravonik::platform

/*
 * Gives the driven programs their Windows side, which comes down to setting the data folders in
 * the process environment.
 */
#include <windows.h>

#include <string>

#include "driven_program.h"
#include "platform/windows/strings_win.h"

namespace dravonik::test {
namespace {

void setWindowsPath(const std::string& name, std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  SetEnvironmentVariableW(platform::Widen(name).c_str(), platform::Widen(path).c_str());
}

}  // namespace

// The Win32 functions need no set-up.
void PrepareToolkit() {}
void FinishToolkit() {}

void UseDataFolder(const std::string& folder) {
  setWindowsPath("APPDATA", folder + "/user");
  setWindowsPath("ProgramData", folder + "/machine");
}

}  // namespace dravonik::test

#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <cstdio>

#include "platform/process.h"
#include "platform/windows/strings_win.h"

namespace dravonik::platform {

void InitProcess() {
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
  // Line breaks are written as they are, like every other text the agent writes.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

Result<std::string> ExecutablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return Fail(SystemErrorText(GetLastError()));
    if (length < buffer.size()) {
      buffer.resize(length);
      return Narrow(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::string GetEnv(const std::string& name) {
  const std::wstring wideName = Widen(name);
  const DWORD length = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
  if (length == 0) return "";
  std::wstring value(length, L'\0');
  const DWORD written = GetEnvironmentVariableW(wideName.c_str(), value.data(), length);
  value.resize(written);
  return Narrow(value);
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '\\' || folder.back() == '/') return folder + name;
  return folder + "\\" + name;
}

std::string DirName(const std::string& path) {
  const auto separator = path.find_last_of("\\/");
  if (separator == std::string::npos) return "";
  if (separator == 2 && path[1] == ':') return path.substr(0, 3);  // "C:\"
  return path.substr(0, separator);
}

Result<> StartProcess(const Command& command) {
  std::wstring line = CommandLine(command.program, command.arguments);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // The system finds the program as a command line's first word is found (the system folders, then PATH; ".exe"
  // added when the name has no extension).
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                      &startup, &process)) {
    return Failf("start {}: {}", command.program, SystemErrorText(GetLastError()));
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return {};
}

Result<int> ThreadCount() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return Failf("thread snapshot: {}", SystemErrorText(GetLastError()));
  const DWORD self = GetCurrentProcessId();
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  int count = 0;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == self) ++count;
    entry.dwSize = sizeof entry;
  }
  CloseHandle(snapshot);
  if (count < 1) return Fail("no thread of this process in the thread snapshot");
  return count;
}

}  // namespace dravonik::platform

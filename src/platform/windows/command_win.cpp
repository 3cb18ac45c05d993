/*
 * Runs a program and returns its exit code with what it printed on standard output, converted to
 * UTF-8. The child gets one end of a pipe as its output, and the null device as both input and
 * error stream, so error text is dropped. The caller is blocked until the pipe ends and then until
 * the process ends. Handles sit in scope-bound owners, so early returns close them too.
 */
#include <windows.h>

#include "platform/process.h"
#include "platform/windows/strings_win.h"

namespace dravonik::platform {
namespace {

// Console programs write to a pipe in the console's output code page (the OEM one when there is no console).
std::string fromConsoleCodePage(const std::string& bytes) {
  if (bytes.empty()) return bytes;
  UINT page = GetConsoleOutputCP();
  if (page == 0) page = GetOEMCP();
  if (page == CP_UTF8) return bytes;
  // The first call only measures, the second converts into a buffer of that length.
  const int length = MultiByteToWideChar(page, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(page, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), length);
  return Narrow(wide);
}

class Handle {
 public:
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  // Overwrites without closing, so use it only while the object is still empty.
  HANDLE* out() { return &handle_; }
  HANDLE get() const { return handle_; }
  void reset(HANDLE handle = nullptr) {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace

Result<CommandOutcome> RunCommand(const std::string& program, const std::vector<std::string>& arguments) {
  std::wstring commandLine = CommandLine(program, arguments);

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle readEnd, writeEnd, nothing;
  if (!CreatePipe(readEnd.out(), writeEnd.out(), &inherit, 0))
    return Failf("{}: {}", program, SystemErrorText(GetLastError()));
  // Only the write end may reach the child; this side keeps the read end to itself.
  SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
  nothing.reset(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            OPEN_EXISTING, 0, nullptr));
  if (nothing.get() == INVALID_HANDLE_VALUE) return Failf("{}: {}", program, SystemErrorText(GetLastError()));

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nothing.get();
  startup.hStdOutput = writeEnd.get();
  startup.hStdError = nothing.get();
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                      &process))
    return Failf("{}: {}", program, SystemErrorText(GetLastError()));
  Handle processHandle, threadHandle;
  processHandle.reset(process.hProcess);
  threadHandle.reset(process.hThread);
  // While this process held its own write end, the read loop below would never see the end.
  writeEnd.reset();  // the pipe ends when the program (and whatever inherited it) closes its end

  std::string output;
  char buffer[4096];
  DWORD read = 0;
  while (ReadFile(readEnd.get(), buffer, sizeof buffer, &read, nullptr) && read > 0) output.append(buffer, read);
  // Waiting comes after reading: a child blocked on a full pipe would never exit.
  WaitForSingleObject(processHandle.get(), INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(processHandle.get(), &code);
  return CommandOutcome{static_cast<int>(code), fromConsoleCodePage(output)};
}

}  // namespace dravonik::platform

#include <windows.h>

#include "platform/shared_library.h"
#include "platform/windows/strings_win.h"

namespace dravonik::platform {

Result<SharedLibrary> SharedLibrary::Open(const std::filesystem::path& path) {
  // An absolute path also has the libraries it needs looked up in its own folder first. No error dialog: a service
  // has nobody to answer it.
  const DWORD flags = path.is_absolute() ? LOAD_WITH_ALTERED_SEARCH_PATH : 0;
  DWORD previousMode = 0;
  const bool modeSet = SetThreadErrorMode(SEM_FAILCRITICALERRORS, &previousMode) != 0;
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, flags);
  const DWORD error = GetLastError();
  if (modeSet) SetThreadErrorMode(previousMode, nullptr);
  if (module == nullptr) return Failf("{}: {}", Narrow(path.wstring()), SystemErrorText(error));
  return SharedLibrary(module);
}

SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr) FreeLibrary(static_cast<HMODULE>(handle_));
}

Result<void*> SharedLibrary::Symbol(const std::string& name) const {
  if (handle_ == nullptr) return Failf("{}: no library loaded", name);
  FARPROC address = GetProcAddress(static_cast<HMODULE>(handle_), name.c_str());
  if (address == nullptr) return Failf("{}: {}", name, SystemErrorText(GetLastError()));
  return reinterpret_cast<void*>(address);
}

}  // namespace dravonik::platform

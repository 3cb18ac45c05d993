#include <windows.h>

#include "platform/machine_storage.h"
#include "platform/windows/strings_win.h"

namespace dravonik::platform {
namespace {

HKEY rootKey(RegistryRoot root) { return root == RegistryRoot::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

std::string keyName(RegistryRoot root, const std::string& key) {
  return (root == RegistryRoot::LocalMachine ? "HKEY_LOCAL_MACHINE\\" : "HKEY_CURRENT_USER\\") + key;
}

// An open registry key, closed at the end of its scope.
class Key {
 public:
  Key() = default;
  ~Key() {
    if (handle_ != nullptr) RegCloseKey(handle_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  HKEY* out() { return &handle_; }
  HKEY get() const { return handle_; }

 private:
  HKEY handle_ = nullptr;
};

Result<std::string> readString(RegistryRoot root, const std::string& key, const std::string& name, REGSAM view) {
  Key handle;
  LSTATUS status = RegOpenKeyExW(rootKey(root), Widen(key).c_str(), 0, KEY_QUERY_VALUE | view, handle.out());
  if (status != ERROR_SUCCESS) return Failf("open {}: {}", keyName(root, key), SystemErrorText(status));

  const std::wstring wideName = Widen(name);
  std::wstring data;
  DWORD type = 0;
  for (;;) {
    DWORD size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    status = RegQueryValueExW(handle.get(), wideName.c_str(), nullptr, &type,
                              data.empty() ? nullptr : reinterpret_cast<BYTE*>(data.data()), &size);
    if (status == ERROR_MORE_DATA || (status == ERROR_SUCCESS && data.empty() && size > 0)) {
      data.assign(size / sizeof(wchar_t) + 1, L'\0');  // the value may change between the calls: ask again
      continue;
    }
    if (status != ERROR_SUCCESS) {
      return Failf("read {}\\{}: {}", keyName(root, key), name, SystemErrorText(status));
    }
    data.resize(size / sizeof(wchar_t));
    break;
  }
  if (type != REG_SZ && type != REG_EXPAND_SZ)
    return Failf("read {}\\{}: not a string value", keyName(root, key), name);
  // The stored text ends at its terminating NUL (when it has one).
  if (const auto end = data.find(L'\0'); end != std::wstring::npos) data.resize(end);
  return Narrow(data);
}

}  // namespace

bool HasRegistry() { return true; }

Result<std::string> ReadRegistryString(RegistryRoot root, const std::string& key, const std::string& name) {
  return readString(root, key, name, 0);
}

Result<> WriteRegistryString(RegistryRoot root, const std::string& key, const std::string& name,
                             const std::string& value) {
  Key handle;
  LSTATUS status = RegCreateKeyExW(rootKey(root), Widen(key).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                   KEY_SET_VALUE, nullptr, handle.out(), nullptr);
  if (status != ERROR_SUCCESS) return Failf("create {}: {}", keyName(root, key), SystemErrorText(status));
  const std::wstring data = Widen(value);
  status = RegSetValueExW(handle.get(), Widen(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                          static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  if (status != ERROR_SUCCESS) return Failf("write {}\\{}: {}", keyName(root, key), name, SystemErrorText(status));
  return {};
}

Result<> DeleteRegistryValue(RegistryRoot root, const std::string& key, const std::string& name) {
  Key handle;
  LSTATUS status = RegOpenKeyExW(rootKey(root), Widen(key).c_str(), 0, KEY_SET_VALUE, handle.out());
  if (status == ERROR_FILE_NOT_FOUND) return {};
  if (status != ERROR_SUCCESS) return Failf("open {}: {}", keyName(root, key), SystemErrorText(status));
  status = RegDeleteValueW(handle.get(), Widen(name).c_str());
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
    return Failf("delete {}\\{}: {}", keyName(root, key), name, SystemErrorText(status));
  return {};
}

Result<std::string> MachineGuid() {
  // The 64-bit view: a 32-bit process would otherwise read a redirected key that has no MachineGuid.
  auto guid =
      readString(RegistryRoot::LocalMachine, "SOFTWARE\\Microsoft\\Cryptography", "MachineGuid", KEY_WOW64_64KEY);
  if (guid && guid->empty()) return Fail("MachineGuid is empty");
  return guid;
}

}  // namespace dravonik::platform

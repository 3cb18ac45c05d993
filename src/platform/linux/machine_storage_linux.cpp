#include "platform/linux/machine_storage_linux.h"

#include "platform/files.h"
#include "platform/machine_storage.h"

namespace dravonik::platform {
namespace {

constexpr const char* kMachineIDFile = "/etc/machine-id";

constexpr const char* kNoRegistry = "there is no registry on Linux";

}  // namespace

bool HasRegistry() { return false; }

Result<std::string> ReadRegistryString(RegistryRoot, const std::string&, const std::string&) {
  return Fail(kNoRegistry);
}

Result<> WriteRegistryString(RegistryRoot, const std::string&, const std::string&, const std::string&) {
  return Fail(kNoRegistry);
}

Result<> DeleteRegistryValue(RegistryRoot, const std::string&, const std::string&) { return Fail(kNoRegistry); }

Result<std::string> ReadMachineID(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return text;
  if (!text->empty() && text->back() == '\n') text->pop_back();
  if (text->empty()) return Failf("{} is empty", path);
  return text;
}

Result<std::string> MachineGuid() { return ReadMachineID(kMachineIDFile); }

}  // namespace dravonik::platform

#pragma once

#include <string>

#include "base/error.h"

namespace dravonik::platform {

// The two registry roots the agent keeps values under.
enum class RegistryRoot { LocalMachine, CurrentUser };

// Whether the system has a registry (Windows does, Linux does not; there the registry operations fail).
bool HasRegistry();

// The text of a string value (up to its first NUL, otherwise exactly as stored).
Result<std::string> ReadRegistryString(RegistryRoot root, const std::string& key, const std::string& name);

// Stores a string value, creating the key when it is missing.
Result<> WriteRegistryString(RegistryRoot root, const std::string& key, const std::string& name,
                             const std::string& value);

// Removes a value; a value or key that is not there is no error.
Result<> DeleteRegistryValue(RegistryRoot root, const std::string& key, const std::string& name);

// The installation identifier of this machine: the registry's MachineGuid on Windows (64-bit view), the text of
// /etc/machine-id without its trailing line break on Linux. An empty identifier is an error.
Result<std::string> MachineGuid();

}  // namespace dravonik::platform

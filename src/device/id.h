#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

// The device identifier: "device_" and 32 lowercase hex digits, derived from the machine's installation identifier so
// that it comes out the same whenever it is generated on this machine, and stored in up to four places so that the
// service and the user's processes, elevated or not, find the same value.
namespace dravonik::device {

// The identifier from the first place that holds one, else a newly generated one that is then saved. Every call reads
// the places again. Saving failures are logged and never fail the call.
Result<std::string> GetOrCreateDeviceID();

// The machine's name for registration: COMPUTERNAME when it is set, else the host name, else "Unknown Device".
std::string GetDeviceName();

// One place that can hold the identifier.
struct IDPlace {
  std::function<Result<std::string>()> read;
  std::function<Result<>(const std::string& id)> write;
};

// The places in reading order and what a new identifier is generated from.
struct IDSources {
  std::optional<IDPlace> machineRegistry;  // HKEY_LOCAL_MACHINE; absent where the system has no registry
  std::optional<IDPlace> userRegistry;     // HKEY_CURRENT_USER; likewise
  IDPlace machineFile;                     // "device.id" under the machine-wide data folder
  IDPlace userFile;                        // "device.id" under the per-user folder
  std::function<Result<std::string>()> machineGuid;
  std::function<Result<std::string>()> hostName;
};

// This machine's places: the registry values (Windows), the files under ProgramData (else the system's machine-wide
// data folder) and under the per-user folder, with the paths taken from the environment at each read and write.
IDSources systemSources();

// GetOrCreateDeviceID over the given places and sources.
Result<std::string> getOrCreateDeviceID(const IDSources& sources);

// "device_" followed by the first 16 bytes of the SHA-256 digest of the source text as lowercase hex.
Result<std::string> deviceIDFromSource(std::string_view source);

}  // namespace dravonik::device

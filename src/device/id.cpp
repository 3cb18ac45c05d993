/*
 * Finds the machine's identifier, or makes and stores one. The work is split so that
 * getOrCreateDeviceID sees only IDSources, a set of read and write functions, while systemSources
 * binds those to the real registry, files and machine names. A value found in any place is
 * returned unchanged and not copied elsewhere. A new one is a hash of the machine GUID, or of the
 * machine's names, and is returned even if no place accepts it.
 */
#include "device/id.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/log.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/machine_storage.h"
#include "platform/process.h"
#include "platform/system_info.h"

namespace dravonik::device {
namespace {

constexpr const char* kRegistryKey = "SOFTWARE\\Dravonik";
constexpr const char* kRegistryValue = "DeviceID";
constexpr const char* kFolder = "Dravonik";
constexpr const char* kFileName = "device.id";

// The first 20 characters (not bytes: a stored value may hold any text) followed by "...".
std::string shortened(const std::string& id) {
  size_t end = 0;
  for (int characters = 0; end < id.size() && characters < 20; ++characters) {
    // Takes the first byte of a character; the inner loop then takes its UTF-8 continuation bytes,
    // which have the form 10xxxxxx. For 24 two-byte letters the cut falls after 20 letters, at
    // byte 40, and never inside one.
    ++end;
    while (end < id.size() && (static_cast<unsigned char>(id[end]) & 0xC0) == 0x80) ++end;  // continuation bytes
  }
  return id.substr(0, end) + "...";
}

IDPlace registryPlace(platform::RegistryRoot root) {
  return {
      [root] { return platform::ReadRegistryString(root, kRegistryKey, kRegistryValue); },
      [root](const std::string& id) { return platform::WriteRegistryString(root, kRegistryKey, kRegistryValue, id); },
  };
}

Result<> writeFile(const std::string& path, const std::string& text) {
  auto file = platform::OpenTruncated(path);
  if (!file) return Fail(file.error());
  const bool written = std::fwrite(text.data(), 1, text.size(), *file) == text.size();
  // Saved at once, because fclose may change errno before the message is built.
  const int writeError = errno;
  // Closing flushes buffered text, so a full disk may show up only here. The file is closed even
  // after a failed write.
  const bool closed = std::fclose(*file) == 0;
  if (!written) return Failf("write {}: {}", path, std::strerror(writeError));
  if (!closed) return Failf("write {}: {}", path, std::strerror(errno));
  return {};
}

// The file "device.id" in the folder "Dravonik" under the root that `root` gives at the time of the call.
IDPlace filePlace(std::function<Result<std::string>()> root) {
  return {
      [root]() -> Result<std::string> {
        auto folder = root();
        if (!folder) return Fail(folder.error());
        return platform::ReadFile(platform::JoinPath(platform::JoinPath(*folder, kFolder), kFileName));
      },
      [root](const std::string& id) -> Result<> {
        auto base = root();
        if (!base) return Fail(base.error());
        const std::string folder = platform::JoinPath(*base, kFolder);
        // On a first run the folder may not exist yet, and opening the file would then fail.
        if (auto created = platform::CreateFolders(folder); !created) return created;
        return writeFile(platform::JoinPath(folder, kFileName), id);
      },
  };
}

}  // namespace

IDSources systemSources() {
  IDSources sources;
  // Without a registry both places stay empty optionals, which the reading and saving steps skip.
  if (platform::HasRegistry()) {
    sources.machineRegistry = registryPlace(platform::RegistryRoot::LocalMachine);
    sources.userRegistry = registryPlace(platform::RegistryRoot::CurrentUser);
  }
  sources.machineFile = filePlace([]() -> Result<std::string> {
    std::string root = platform::MachineDataRoot();
    return root.empty() ? platform::DefaultMachineDataRoot() : root;
  });
  sources.userFile = filePlace([]() -> Result<std::string> {
    std::string root = platform::UserConfigRoot();
    if (root.empty()) return Fail("APPDATA environment variable not set");
    return root;
  });
  sources.machineGuid = platform::MachineGuid;
  sources.hostName = platform::HostName;
  return sources;
}

Result<std::string> deviceIDFromSource(std::string_view source) {
  auto digest = platform::Sha256(source);
  if (!digest) return Fail(digest.error());
  std::string id = "device_";
  // Two digits per byte with a leading zero, so that byte 0x05 gives "05" and 16 bytes always give
  // 32 digits.
  for (size_t i = 0; i < 16; ++i) id += fmt::format("{:02x}", (*digest)[i]);
  return id;
}

Result<std::string> getOrCreateDeviceID(const IDSources& sources) {
  // In reading order, with the names the log gives them. A place counts only when it reads without error and holds
  // a value.
  const std::pair<const IDPlace*, const char*> places[] = {
      {sources.machineRegistry ? &*sources.machineRegistry : nullptr, "LOCAL_MACHINE registry"},
      {sources.userRegistry ? &*sources.userRegistry : nullptr, "CURRENT_USER registry"},
      {&sources.machineFile, "ProgramData"},
      {&sources.userFile, "AppData"},
  };
  for (const auto& [place, name] : places) {
    if (place == nullptr) continue;
    auto id = place->read();
    // Read errors and empty values are passed over without a log line. Anything else counts,
    // including text with spaces or line ends, because the value is neither checked nor trimmed.
    if (!id || id->empty()) continue;
    log::Printf("📋 Loaded device ID from {}: {}", name, shortened(*id));
    return *id;
  }

  std::string source;
  auto guid = sources.machineGuid();
  if (guid && !guid->empty()) {
    source = *guid;
  } else {
    // A GUID that was read but is empty carries no error of its own, so one is made for the
    // message.
    log::Printf("⚠️  Could not get MachineGUID: {}, using fallback",
                guid ? Error("MachineGUID is empty") : guid.error());
    const std::string host = sources.hostName().value_or("");
    std::string computer = platform::GetEnv("COMPUTERNAME");
    // With COMPUTERNAME unset and a host called "host", the source becomes "machine-host-host".
    // The text must stay stable, since any change to it gives the machine a different identifier.
    if (computer.empty()) computer = host;
    source = fmt::format("machine-{}-{}", computer, host);
  }
  auto id = deviceIDFromSource(source);
  if (!id) return Wrap(id.error(), "failed to generate device ID");
  log::Printf("🆕 Generated new device ID: {}", shortened(*id));

  // The registry and the files are saved independently, so one success in each is normal. The
  // per-user place of a kind is tried only when its machine-wide place refuses the write.
  if (sources.machineRegistry) {
    if (auto saved = sources.machineRegistry->write(*id); !saved) {
      log::Printf("⚠️  Could not save to LOCAL_MACHINE registry (need admin): {}", saved.error());
      if (sources.userRegistry) {
        if (auto savedUser = sources.userRegistry->write(*id); !savedUser)
          log::Printf("⚠️  Could not save to CURRENT_USER registry: {}", savedUser.error());
      }
    }
  }
  // The per-user file is the last resort, and its result is ignored: the caller gets the
  // identifier anyway, and the next call derives it again from the same source.
  if (auto saved = sources.machineFile.write(*id); !saved) {
    log::Printf("⚠️  Could not save to ProgramData: {}", saved.error());
    (void)sources.userFile.write(*id);
  }
  return *id;
}

Result<std::string> GetOrCreateDeviceID() { return getOrCreateDeviceID(systemSources()); }

std::string GetDeviceName() {
  // An empty variable counts as unset, so the host name is asked next.
  if (std::string computer = platform::GetEnv("COMPUTERNAME"); !computer.empty()) return computer;
  if (auto host = platform::HostName(); host && !host->empty()) return *host;
  return "Unknown Device";
}

}  // namespace dravonik::device

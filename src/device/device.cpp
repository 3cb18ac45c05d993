/*
 * Builds the process's device record and ties it to the signed-in account. New fills in local
 * facts, Register replaces the identifier and name with the backend's answer and remembers the
 * owner, and StartPresence then sends heartbeats for the identifier held at that moment. Register
 * therefore belongs before StartPresence.
 */
#include "device/device.h"

#include <cstdio>
#include <thread>

#include "auth/credentials.h"
#include "device/id.h"
#include "platform/system_info.h"

namespace dravonik::device {

Result<std::unique_ptr<Device>> New(const config::Config& config) {
  auto id = GetOrCreateDeviceID();
  if (!id) return Wrap(id.error(), "failed to get device ID");

  auto device = std::make_unique<Device>(config);
  device->ID = *id;
  device->Name = config.DeviceName;
  if (device->Name.empty()) {
    const auto host = platform::HostName();
    // Without a configured name the host name is used, and without that the system and
    // architecture joined by a hyphen.
    device->Name = host && !host->empty() ? *host : platform::OsName() + "-" + platform::Arch();
  }
  device->Platform = platform::OsName();
  device->Arch = platform::Arch();
  device->CPUCount = static_cast<int>(std::thread::hardware_concurrency());
  device->RAMBytes = std::int64_t{8} << 30;
  return device;
}

Result<> Device::Register() {
  auto credentials = auth::LoadCredentials();
  // The stored credentials are loaded on each call, so registering again after another sign-in
  // acts for the new account.
  if (!credentials) return Wrap(credentials.error(), "not logged in");

  auto info =
      RegisterDevice(config_.SupabaseURL, config_.SupabaseAnonKey, credentials->AccessToken, credentials->UserID);
  if (!info) return Wrap(info.error(), "failed to register device");

  ID = info->DeviceID;
  Name = info->DeviceName;
  userID_ = credentials->UserID;
  std::printf("✅ Device registered successfully!\n   Device ID: %s\n   Device Name: %s\n   Owner: %s\n", ID.c_str(),
              Name.c_str(), credentials->Email.c_str());
  std::fflush(stdout);
  return {};
}

void Device::StartPresence(const auth::TokenProvider& tokens) {
  const int seconds = config_.HeartbeatInterval == 0 ? 30 : config_.HeartbeatInterval;
  // Copies for the task's thread, which then never reads the device's public fields while another
  // thread may change them.
  const std::string url = config_.SupabaseURL, key = config_.SupabaseAnonKey, id = ID;
  if (auto sent = UpdateHeartbeat(url, key, tokens.AccessToken(), id); !sent) {
    std::printf("⚠️  Initial heartbeat failed: %s\n", sent.error().text().c_str());
    std::fflush(stdout);
  }
  // Only the provider is captured by reference: asking it at each beat picks up a renewed token,
  // whereas a token copied here would stay the same.
  presence_.Start(std::chrono::seconds(seconds), [url, key, id, &tokens] {
    if (auto sent = UpdateHeartbeat(url, key, tokens.AccessToken(), id); !sent) {
      std::printf("⚠️  Heartbeat failed: %s\n", sent.error().text().c_str());
      std::fflush(stdout);
    }
  });
}

Result<> Device::SetOffline(const auth::TokenProvider& tokens) {
  std::printf("📴 Setting device offline...\n");
  std::fflush(stdout);
  // The namespace qualifier is required, because inside the class the plain name finds this member
  // and hides the free function.
  if (auto done = device::SetOffline(config_.SupabaseURL, config_.SupabaseAnonKey, tokens.AccessToken(), ID); !done) {
    std::printf("⚠️  Failed to set offline status: %s\n", done.error().text().c_str());
    std::fflush(stdout);
    return done;
  }
  std::printf("✅ Device marked as offline\n");
  std::fflush(stdout);
  return {};
}

}  // namespace dravonik::device

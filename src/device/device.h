#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "auth/token_provider.h"
#include "base/error.h"
#include "base/periodic_task.h"
#include "config/config.h"

namespace dravonik::device {

// What registration sends and returns.
struct DeviceInfo {
  std::string DeviceID;
  std::string DeviceName;
  std::string Platform;
  std::string Status;
};

// The process's device: one row of "remote_devices", owned by the signed-in account and kept online by a heartbeat.
class Device {
 public:
  std::string ID;
  std::string Name;
  std::string Platform;
  std::string Arch;
  int CPUCount = 0;
  std::int64_t RAMBytes = 0;  // informational only
  std::string APIKey;         // left empty

  Device(const config::Config& config) : config_(config) {}
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device() { StopPresence(); }

  // Registers (or re-registers) the device for the stored credentials' account.
  Result<> Register();

  // Starts the presence task: one heartbeat at once, then one every `HeartbeatInterval` seconds (30 when 0). The
  // heartbeats carry the current access token of `tokens`, which outlives the task.
  void StartPresence(const auth::TokenProvider& tokens);
  // Stops and joins the presence task.
  void StopPresence() { presence_.Stop(); }

  // Marks the device offline, with the current access token of `tokens`.
  Result<> SetOffline(const auth::TokenProvider& tokens);

  const config::Config& config() const { return config_; }
  const std::string& userID() const { return userID_; }

 private:
  config::Config config_;
  std::string userID_;
  PeriodicTask presence_;
};

// A device for this machine: its identifier and its name before registration.
Result<std::unique_ptr<Device>> New(const config::Config& config);

// Upserts the device row for the account of `accessToken`.
Result<DeviceInfo> RegisterDevice(const std::string& supabaseURL, const std::string& anonKey,
                                  const std::string& accessToken, const std::string& userID);

// Marks the device online now, as the owner whose `accessToken` it is.
Result<> UpdateHeartbeat(const std::string& supabaseURL, const std::string& anonKey, const std::string& accessToken,
                         const std::string& deviceID);

// Marks the device offline; any answer of the backend counts.
Result<> SetOffline(const std::string& supabaseURL, const std::string& anonKey, const std::string& accessToken,
                    const std::string& deviceID);

}  // namespace dravonik::device

/*
 * Registers this machine as a device of the signed-in user and returns what was registered. The
 * device id is obtained first, since both requests identify the row by it. An insert that merges
 * duplicates is then tried, and a plain update of the same row follows when the backend answers
 * that insert with 400 or 409. The caller gets the device info only if one of the two requests
 * succeeded.
 */
#include <cstdio>

#include "backend/request.h"
#include "base/time.h"
#include "device/device.h"
#include "device/id.h"
#include "platform/system_info.h"

namespace dravonik::device {
namespace {

using namespace std::chrono_literals;

// Inserts the row, or, when it exists already, updates its name, owner and presence.
Result<> upsertDevice(const backend::Client& client, const std::string& accessToken, const std::string& userID,
                      const DeviceInfo& info) {
  // With merge-duplicates the backend turns an insert that hits an existing key into an update of
  // that row, so a repeated registration can already succeed here with 200 or 201.
  auto response = client.Send({.method = "POST",
                               .path = "/rest/v1/remote_devices",
                               .bearer = accessToken,
                               .body = Json{{"device_id", info.DeviceID},
                                            {"device_name", info.DeviceName},
                                            {"platform", info.Platform},
                                            {"arch", platform::Arch()},
                                            {"owner_id", userID},
                                            {"is_online", true},
                                            {"last_seen", NowRFC3339Local()}},
                               .prefer = "resolution=merge-duplicates",
                               .timeout = 15s});
  if (!response) return Wrap(response.error(), "failed to register device");
  if (response->status == 200 || response->status == 201) {
    std::printf("✅ Device registered successfully\n");
    // Standard output is block-buffered when it goes to a pipe or file; the flush makes the line
    // appear at once.
    std::fflush(stdout);
    return {};
  }
  // Only 400 and 409 are taken to mean that the row may exist already and lead on to the update.
  // Any other status, such as 401 or 500, ends the registration with the backend's own answer in
  // the error.
  if (response->status != 400 && response->status != 409)
    return Failf("registration failed: {} (status: {})", response->body, response->status);

  // Platform and architecture are left out, so this path keeps the values the row already has.
  auto update = client.Send({.method = "PATCH",
                             .path = "/rest/v1/remote_devices",
                             .query = {{"device_id", "eq." + info.DeviceID}},
                             .bearer = accessToken,
                             .body = Json{{"device_name", info.DeviceName},
                                          {"owner_id", userID},
                                          {"is_online", true},
                                          {"last_seen", NowRFC3339Local()}},
                             .timeout = 15s});
  if (!update) return Wrap(update.error(), "failed to update device");
  if (update->status != 200 && update->status != 204)
    return Failf("device update failed: {} (status: {})", update->body, update->status);
  std::printf("✅ Device updated successfully (already registered)\n");
  std::fflush(stdout);
  return {};
}

}  // namespace

Result<DeviceInfo> RegisterDevice(const std::string& supabaseURL, const std::string& anonKey,
                                  const std::string& accessToken, const std::string& userID) {
  auto id = GetOrCreateDeviceID();
  if (!id) return Wrap(id.error(), "failed to get device ID");
  const DeviceInfo info{*id, GetDeviceName(), platform::OsDisplayName(), "online"};
  // The context is put in front of the inner error: a 500 with body "x" reads "failed to register
  // device: registration failed: x (status: 500)".
  if (auto done = upsertDevice(backend::Client(supabaseURL, anonKey), accessToken, userID, info); !done)
    return Wrap(done.error(), "failed to register device");
  return info;
}

}  // namespace dravonik::device

/*
 * Writes a device's presence into its backend row. Both public calls go through one helper, which
 * sends a PATCH with the online flag and a fresh last-seen time. They differ in the flag, in the
 * time they allow and in how they judge the answer: a heartbeat needs a success status, while
 * going offline needs only a reply.
 */
#include "backend/request.h"
#include "base/time.h"
#include "device/device.h"

namespace dravonik::device {
namespace {

// Presence updates carry the owner's access token: the backend lets no one else change the device's row.
Result<backend::Response> patchPresence(const std::string& supabaseURL, const std::string& anonKey,
                                        const std::string& accessToken, const std::string& deviceID, bool online,
                                        std::chrono::milliseconds timeout) {
  // The device_id filter keeps the PATCH to one device; without it the update would apply to every
  // row the token may change.
  auto response = backend::Client(supabaseURL, anonKey)
                      .Send({.method = "PATCH",
                             .path = "/rest/v1/remote_devices",
                             .query = {{"device_id", "eq." + deviceID}},
                             .bearer = accessToken,
                             .body = Json{{"is_online", online}, {"last_seen", NowRFC3339Local()}},
                             .timeout = timeout});
  if (!response) return Wrap(response.error(), "failed to send request");
  return response;
}

}  // namespace

Result<> UpdateHeartbeat(const std::string& supabaseURL, const std::string& anonKey, const std::string& accessToken,
                         const std::string& deviceID) {
  auto response = patchPresence(supabaseURL, anonKey, accessToken, deviceID, true, std::chrono::seconds(10));
  if (!response) return std::unexpected(response.error());
  // Send reports only a missing answer as an error, so a refusal by the backend, such as 401, has
  // to be caught here by its status.
  if (response->status != 200 && response->status != 204)
    return Failf("heartbeat failed: {} (status: {})", response->body, response->status);
  return {};
}

Result<> SetOffline(const std::string& supabaseURL, const std::string& anonKey, const std::string& accessToken,
                    const std::string& deviceID) {
  auto response = patchPresence(supabaseURL, anonKey, accessToken, deviceID, false, std::chrono::seconds(5));
  if (!response) return std::unexpected(response.error());
  return {};  // any answer counts
}

}  // namespace dravonik::device

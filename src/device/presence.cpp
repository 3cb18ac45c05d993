#include "backend/request.h"
#include "base/time.h"
#include "device/device.h"

namespace dravonik::device {
namespace {

// Presence updates carry the anonymous key alone: the row is found by its device identifier.
Result<backend::Response> patchPresence(const std::string& supabaseURL, const std::string& anonKey,
                                        const std::string& deviceID, bool online, std::chrono::milliseconds timeout) {
  auto response = backend::Client(supabaseURL, anonKey)
                      .Send({.method = "PATCH",
                             .path = "/rest/v1/remote_devices",
                             .query = {{"device_id", "eq." + deviceID}},
                             .body = Json{{"is_online", online}, {"last_seen", NowRFC3339Local()}},
                             .timeout = timeout});
  if (!response) return Wrap(response.error(), "failed to send request");
  return response;
}

}  // namespace

Result<> UpdateHeartbeat(const std::string& supabaseURL, const std::string& anonKey, const std::string& deviceID) {
  auto response = patchPresence(supabaseURL, anonKey, deviceID, true, std::chrono::seconds(10));
  if (!response) return std::unexpected(response.error());
  if (response->status != 200 && response->status != 204)
    return Failf("heartbeat failed: {} (status: {})", response->body, response->status);
  return {};
}

Result<> SetOffline(const std::string& supabaseURL, const std::string& anonKey, const std::string& deviceID) {
  auto response = patchPresence(supabaseURL, anonKey, deviceID, false, std::chrono::seconds(5));
  if (!response) return std::unexpected(response.error());
  return {};  // any answer counts
}

}  // namespace dravonik::device

// Builds without a WebRTC stack: the agent starts, registers and then reports that it cannot serve connections.
#include "rtc/rtc.h"

namespace dravonik::rtc {

Result<> Initialize() { return Fail("WebRTC is not available in this build"); }

Result<std::shared_ptr<VideoTrack>> CreateVideoTrack() { return Fail("WebRTC is not available in this build"); }

Result<std::shared_ptr<PeerConnection>> PeerConnection::Create(std::vector<IceServer>) {
  return Fail("WebRTC is not available in this build");
}

}  // namespace dravonik::rtc

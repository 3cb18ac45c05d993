#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rtc/rtc.h"

// Text-level helpers for offers and ICE server lists; no GStreamer types.
namespace dravonik::rtc::gst {

// The H.264 codec of an answer: the offer's payload type for it and the format parameters the answer states.
struct H264Codec {
  int payloadType = 96;
  std::string profileLevelId = "42e01f";
  bool pli = false;  // the offer's "a=rtcp-fb:<pt> nack pli"
  bool fir = false;  // the offer's "a=rtcp-fb:<pt> ccm fir"
};

// Picks the offer's H.264 codec that the agent's constrained-baseline stream fits best: packetization mode 1 first,
// then profile-level-id 42e01f, then the same profile at another level, then any baseline profile (42....). Fails when
// the offer's video section has no H.264 codec.
Result<H264Codec> ChooseH264Codec(std::string_view sdp);

// The SDP with "name=value" in the format parameters of `payloadType` (kept when the line already has the name; the
// a=fmtp line is made after the codec's a=rtpmap when there is none).
std::string WithFormatParameter(std::string_view sdp, int payloadType, std::string_view name, std::string_view value);

// The a=mid of each m-line in order ("" for an m-line without one).
std::vector<std::string> MediaIds(std::string_view sdp);

// The ICE server list in the stack's URL forms: one STUN URL ("stun://host:port") and TURN URLs with the
// credentials inside ("turn://user:pass@host:port?transport=tcp"). Later STUN URLs and URLs with an empty host are
// left out; an unknown scheme or a port that is not a number fails.
struct StackIceServers {
  std::optional<std::string> stun;
  std::vector<std::string> turn;
};
Result<StackIceServers> ToStackIceServers(const std::vector<IceServer>& servers);

}  // namespace dravonik::rtc::gst

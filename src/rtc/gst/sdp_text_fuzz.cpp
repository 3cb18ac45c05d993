// Fuzz target: the SDP of an offer as the agent reads it before the WebRTC stack does (the H.264 codec to answer
// with, format parameters, media IDs), and the candidate text of an ICE row. Input: an SDP; its first line also
// serves as a candidate text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rtc/gst/sdp_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dravonik::rtc;
  const std::string_view sdp(reinterpret_cast<const char*>(data), size);
  if (auto codec = gst::ChooseH264Codec(sdp); codec) {
    const std::string answer = gst::WithFormatParameter(sdp, codec->payloadType, "profile-level-id", "42e01f");
    // The parameter is there afterwards, and adding it again changes nothing.
    if (gst::WithFormatParameter(answer, codec->payloadType, "profile-level-id", "42e01f") != answer) __builtin_trap();
  }
  (void)gst::MediaIds(sdp);
  (void)IceCandidate{std::string(sdp.substr(0, sdp.find('\n')))}.type();
  return 0;
}

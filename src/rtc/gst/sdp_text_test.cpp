#include "rtc/gst/sdp_text.h"

#include <gtest/gtest.h>

namespace dravonik::rtc::gst {
namespace {

std::string Video(const std::string& attributes) {
  return "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
         "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:a\r\na=rtpmap:111 opus/48000/2\r\n"
         "m=video 9 UDP/TLS/RTP/SAVPF 96 97 98 99 100\r\na=mid:v\r\n" +
         attributes + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:d\r\n";
}

TEST(SdpText, ChoosesTheOfferedH264CodecThatFitsBest) {
  struct Case {
    const char* name;
    std::string attributes;
    int payloadType;
    std::string profile;
    bool pli;
  };
  const std::vector<Case> cases = {
      {"exact match among others",
       "a=rtpmap:96 VP8/90000\r\na=rtpmap:97 H264/90000\r\na=fmtp:97 packetization-mode=1;profile-level-id=42001f\r\n"
       "a=rtpmap:98 H264/90000\r\na=fmtp:98 packetization-mode=0;profile-level-id=42e01f\r\n"
       "a=rtpmap:99 H264/90000\r\na=rtcp-fb:99 nack pli\r\n"
       "a=fmtp:99 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n",
       99, "42e01f", true},
      {"mode 1 beats the profile",
       "a=rtpmap:102 H264/90000\r\na=fmtp:102 packetization-mode=0;profile-level-id=42e01f\r\n"
       "a=rtpmap:108 H264/90000\r\na=fmtp:108 packetization-mode=1;profile-level-id=640c1f\r\n",
       108, "640c1f", false},
      {"constrained baseline at another level, upper case",
       "a=rtpmap:100 h264/90000\r\na=fmtp:100 profile-level-id=42E034;packetization-mode=1\r\n"
       "a=rtpmap:101 H264/90000\r\na=fmtp:101 profile-level-id=4d001f;packetization-mode=1\r\n",
       100, "42e034", false},
      {"no format parameters: the default profile is kept", "a=rtpmap:126 H264/90000\r\n", 126, "42e01f", false},
  };
  for (const Case& c : cases) {
    auto codec = ChooseH264Codec(Video(c.attributes));
    ASSERT_TRUE(codec) << c.name;
    EXPECT_EQ(codec->payloadType, c.payloadType) << c.name;
    EXPECT_EQ(codec->profileLevelId, c.profile) << c.name;
    EXPECT_EQ(codec->pli, c.pli) << c.name;
  }
  auto none = ChooseH264Codec(Video("a=rtpmap:96 VP8/90000\r\n"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "the offer has no H.264 video codec");
  EXPECT_FALSE(ChooseH264Codec("m=audio 9 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n")) << "not in a video section";
}

TEST(SdpText, MediaIdsFollowTheMLines) {
  EXPECT_EQ(MediaIds(Video("")), (std::vector<std::string>{"a", "v", "d"}));
  EXPECT_EQ(MediaIds("v=0\nm=video 9 RTP/AVP 96\nm=application 9 DTLS/SCTP 5000\na=mid:1\n"),
            (std::vector<std::string>{"", "1"}));
}

TEST(SdpText, FormatParameterIsAddedOnlyWhereMissing) {
  const std::string answer =
      "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\na=rtpmap:102 H264/90000\r\n"
      "a=fmtp:102 packetization-mode=1;level-asymmetry-allowed=1\r\n";
  EXPECT_EQ(WithFormatParameter(answer, 102, "profile-level-id", "42e01f"),
            "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\na=rtpmap:102 H264/90000\r\n"
            "a=fmtp:102 packetization-mode=1;level-asymmetry-allowed=1;profile-level-id=42e01f\r\n");
  const std::string stated = "m=video 9 RTP/AVP 96\na=rtpmap:96 H264/90000\na=fmtp:96 Profile-Level-Id=42001f\n";
  EXPECT_EQ(WithFormatParameter(stated, 96, "profile-level-id", "42e01f"), stated);
  EXPECT_EQ(WithFormatParameter("m=video 9 RTP/AVP 96\na=rtpmap:96 H264/90000\na=sendonly\n", 96, "profile-level-id",
                                "42e01f"),
            "m=video 9 RTP/AVP 96\na=rtpmap:96 H264/90000\na=fmtp:96 profile-level-id=42e01f\na=sendonly\n");
}

TEST(SdpText, IceServersTakeTheStackForms) {
  auto servers = ToStackIceServers({
      {{"stun:stun1.example.net:19302"}, "", ""},
      {{"stun:stun2.example.net:19302", "stun::19302"}, "", ""},
      {{"turn:relay.example.net:3478", "turn:relay.example.net:3478?transport=tcp"}, "user@x", "p:ss/w"},
      {{"turn::3478"}, "u", "p"},
  });
  ASSERT_TRUE(servers) << servers.error().text();
  EXPECT_EQ(servers->stun, "stun://stun1.example.net:19302");
  EXPECT_EQ(servers->turn,
            (std::vector<std::string>{"turn://user%40x:p%3Ass%2Fw@relay.example.net:3478",
                                      "turn://user%40x:p%3Ass%2Fw@relay.example.net:3478?transport=tcp"}));
  EXPECT_FALSE(ToStackIceServers({}).value().stun);

  auto scheme = ToStackIceServers({{{"http://example.net"}, "", ""}});
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error().text(), "invalid ICE server URL \"http://example.net\": unknown scheme");
  EXPECT_FALSE(ToStackIceServers({{{"stun:example.net:port"}, "", ""}}));
}

}  // namespace
}  // namespace dravonik::rtc::gst

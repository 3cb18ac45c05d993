/*
 * Feeds JSON literals to the signalling decoders and checks both the decoded fields and the
 * refusals. The first test takes a row from the list decoder on into the candidate decoder; the
 * second calls the payload decoders directly. The last covers how a candidate's type is read from
 * its text. None of them needs a network or a backend.
 */
#include "session/records.h"

#include <gtest/gtest.h>

#include "rtc/rtc.h"

namespace dravonik::session {
namespace {

TEST(SignalMessages, DecodeRowsAndPayloads) {
  const auto rows = DecodeSignalMessages(
      R"([{"id":7,"session_id":"s1","from_side":"dashboard","msg_type":"ice","payload":{"candidate":"candidate:1 1 udp 1 127.0.0.1 5000 typ host","sdpMid":"0"},"created_at":"x"}])");
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].ID, 7);
  EXPECT_EQ((*rows)[0].MsgType, "ice");
  const auto ice = DecodeICEPayload((*rows)[0].Payload);
  ASSERT_TRUE(ice);
  EXPECT_EQ(ice->SDPMid, "0");
  // The payload gives no sdpMLineIndex, so the field stays unset rather than becoming 0, which is
  // a valid index.
  EXPECT_FALSE(ice->SDPMLineIndex);

  // In order: an object where a list belongs, a quoted id, a numeric session_id, text that is no
  // JSON, and a row that is no object.
  for (const char* bad : {R"({"code":"PGRST"})", R"([{"id":"7"}])", R"([{"session_id":5}])", "not json", "[1]"})
    EXPECT_FALSE(DecodeSignalMessages(bad)) << bad;
}

TEST(SignalMessages, PayloadShapes) {
  EXPECT_EQ(DecodeOfferPayload(Json::parse(R"({"type":"offer","sdp":"v=0"})"))->SDP, "v=0");
  EXPECT_EQ(DecodeOfferPayload(Json::parse(R"({"type":"offer"})"))->SDP, "");  // handed on with an empty offer
  for (const char* bad : {R"("v=0")", R"({"sdp":5})", R"({"type":1,"sdp":"v=0"})"})
    EXPECT_FALSE(DecodeOfferPayload(Json::parse(bad))) << bad;

  // A dashboard row is answered only when its payload is an offer.
  EXPECT_EQ(DashboardOfferSDP(Json::parse(R"({"type":"offer","sdp":"v=0"})")), "v=0");
  EXPECT_EQ(DashboardOfferSDP(Json::parse(R"({"type":"offer"})")), "");
  const std::pair<const char*, OfferDefect> refused[] = {
      {R"("v=0")", OfferDefect::Unreadable},
      {R"({"type":5,"sdp":"v=0"})", OfferDefect::Unreadable},
      {R"({"type":"answer","sdp":"v=0"})", OfferDefect::NotAnOffer},
      {R"({"type":"OFFER"})", OfferDefect::NotAnOffer},
      {R"({"sdp":"v=0"})", OfferDefect::NotAnOffer},
  };
  for (const auto& [payload, defect] : refused) {
    const auto sdp = DashboardOfferSDP(Json::parse(payload));
    // ASSERT rather than EXPECT, because error() below may be called only when there is no value.
    ASSERT_FALSE(sdp) << payload;
    EXPECT_EQ(sdp.error().defect, defect) << payload;
  }
  EXPECT_EQ(DashboardOfferSDP(Json::parse(R"({"type":"answer"})")).error().detail, "answer");

  EXPECT_EQ(DecodeICEPayload(Json::parse(R"({"candidate":"c","sdpMLineIndex":1})"))->SDPMLineIndex, 1);
  for (const char* bad : {R"({"candidate":5})", R"({"sdpMLineIndex":-1})", R"({"sdpMLineIndex":"0"})", "[]"})
    EXPECT_FALSE(DecodeICEPayload(Json::parse(bad))) << bad;
}

TEST(IceCandidate, TypeFromTheCandidateText) {
  // The type must be found with raddr and rport after it too, and text without a type gives an
  // empty string.
  const std::pair<const char*, const char*> cases[] = {
      {"candidate:1 1 UDP 2122252543 127.0.0.1 40000 typ host", "host"},
      {"candidate:2 1 udp 1 10.0.0.1 1 typ srflx raddr 0.0.0.0 rport 0", "srflx"},
      {"candidate:3 1 udp 1 10.0.0.1 1 typ relay", "relay"},
      {"garbage", ""},
  };
  for (const auto& [text, type] : cases) EXPECT_EQ(rtc::IceCandidate{text}.type(), type);
}

}  // namespace
}  // namespace dravonik::session

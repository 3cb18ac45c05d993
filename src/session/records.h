#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

// The records that connection requests and signalling travel in: rows of "session_signaling", requests handed from
// discovery to the offer handlers, and the payloads of offer and candidate rows.
namespace dravonik::session {

// One row of "session_signaling".
struct SignalMessage {
  std::int64_t ID = 0;
  std::string SessionID;
  std::string FromSide;  // "dashboard" or "agent"
  std::string MsgType;   // "offer", "answer", "ice" or "kick"
  Json Payload;          // kept as it came; its shape depends on MsgType
};

// Where a connection request came from: the desktop controller ("webrtc_sessions") or the web dashboard
// ("session_signaling").
enum class OfferSource { Controller, Dashboard };

// Why a dashboard offer row can never be answered.
enum class OfferDefect {
  Unreadable,  // the payload is no offer object
  NotAnOffer,  // the payload's "type" is not "offer"
};

struct OfferRefusal {
  OfferDefect defect;
  std::string detail;  // Unreadable: the decoding error; NotAnOffer: the type the payload gave ("" when none)
};

// One connection request, handed from discovery to the offer handlers.
struct Session {
  std::string ID;
  std::string PIN;    // dashboard requests: the session's PIN; not used by the agent
  std::string Offer;  // controller: the offer as JSON text {"type","sdp"}; dashboard: the bare SDP
  // Dashboard rows that can never be answered: discovery takes them once, reports them once and hands nothing on.
  std::optional<OfferRefusal> Refusal;
};

// The payload of a dashboard "offer" row.
struct OfferPayload {
  std::string Type;
  std::string SDP;
};

// The payload of an "ice" row.
struct ICEPayload {
  std::string Candidate;
  std::string SDPMid;
  std::optional<int> SDPMLineIndex;
  std::string UsernameFragment;
};

// Rows of "session_signaling" as the backend lists them; the error names what did not decode.
Result<std::vector<SignalMessage>> DecodeSignalMessages(std::string_view body);
Result<OfferPayload> DecodeOfferPayload(const Json& payload);
// The SDP of a dashboard offer row's payload, or why the row can never be answered.
std::expected<std::string, OfferRefusal> DashboardOfferSDP(const Json& payload);
Result<ICEPayload> DecodeICEPayload(const Json& payload);

}  // namespace dravonik::session

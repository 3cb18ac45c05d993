/*
 * Turns JSON from the signalling backend into typed records, refusing values of the wrong type
 * instead of converting them. A listing body is decoded first, with each row's payload kept as raw
 * JSON; a separate decoder for each payload shape reads that JSON afterwards. Errors come back as
 * values, and the first one ends the decoding. No state is shared between calls.
 */
#include "session/records.h"

namespace dravonik::session {

// One bad row fails the whole list, so callers never get part of it. Keys not looked up here, such
// as "created_at", are ignored.
Result<std::vector<SignalMessage>> DecodeSignalMessages(std::string_view body) {
  auto parsed = DecodeJSON(body);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_array()) return Failf("json: cannot unmarshal {} into a list of signals", parsed->type_name());
  std::vector<SignalMessage> messages;
  for (const Json& row : *parsed) {
    if (!row.is_object()) return Failf("json: cannot unmarshal {} into a signal", row.type_name());
    SignalMessage message;
    // A missing or null id leaves ID at 0; a quoted "7" is an error.
    if (const auto id = row.find("id"); id != row.end() && !id->is_null()) {
      if (!id->is_number_integer())
        return Failf("json: cannot unmarshal {} into field \"id\" of type int64", id->type_name());
      message.ID = id->get<std::int64_t>();
    }
    for (const auto& [key, target] : {std::pair{"session_id", &message.SessionID},
                                      {"from_side", &message.FromSide},
                                      {"msg_type", &message.MsgType}}) {
      auto value = TextMember(row, key);
      if (!value) return std::unexpected(value.error());
      *target = std::move(*value);
    }
    if (const auto payload = row.find("payload"); payload != row.end()) message.Payload = *payload;
    messages.push_back(std::move(message));
  }
  return messages;
}

Result<OfferPayload> DecodeOfferPayload(const Json& payload) {
  if (!payload.is_object()) return Failf("json: cannot unmarshal {} into the offer payload", payload.type_name());
  OfferPayload offer;
  for (const auto& [key, target] : {std::pair{"type", &offer.Type}, {"sdp", &offer.SDP}}) {
    auto value = TextMember(payload, key);
    if (!value) return std::unexpected(value.error());
    *target = std::move(*value);
  }
  return offer;
}

std::expected<std::string, OfferRefusal> DashboardOfferSDP(const Json& payload) {
  auto offer = DecodeOfferPayload(payload);
  if (!offer) return std::unexpected(OfferRefusal{OfferDefect::Unreadable, offer.error().text()});
  // The match is exact: "OFFER" is refused, and so is a payload without a type, with "" as the
  // detail. An empty SDP still passes.
  if (offer->Type != "offer") return std::unexpected(OfferRefusal{OfferDefect::NotAnOffer, offer->Type});
  return std::move(offer->SDP);
}

Result<ICEPayload> DecodeICEPayload(const Json& payload) {
  if (!payload.is_object()) return Failf("json: cannot unmarshal {} into the candidate payload", payload.type_name());
  ICEPayload ice;
  for (const auto& [key, target] :
       {std::pair{"candidate", &ice.Candidate}, {"sdpMid", &ice.SDPMid}, {"usernameFragment", &ice.UsernameFragment}}) {
    auto value = TextMember(payload, key);
    if (!value) return std::unexpected(value.error());
    *target = std::move(*value);
  }
  if (const auto index = payload.find("sdpMLineIndex"); index != payload.end() && !index->is_null()) {
    // The type test runs first, so get sees only integers. The range test then keeps the narrowing
    // to int lossless: 65535 passes, -1 and 65536 are refused.
    if (!index->is_number_integer() || index->get<std::int64_t>() < 0 || index->get<std::int64_t>() > 65535)
      return Fail("json: cannot unmarshal into field \"sdpMLineIndex\" of type uint16");
    ice.SDPMLineIndex = index->get<int>();
  }
  return ice;
}

}  // namespace dravonik::session

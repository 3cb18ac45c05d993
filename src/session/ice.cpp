/*
 * Trades ICE candidates with the dashboard through rows of the backend's session_signaling table.
 * Local candidates wait in pendingCandidates_ until answerSent_ is set; after that each goes out
 * as its own row through candidatePosts_. Remote ones are found by polling: listenForICE fetches
 * the dashboard's rows, skips those it has seen and hands the rest to handleICECandidate, which
 * adds them to the peer connection. Polling ends when the connection is gone, connected, failed or
 * closed.
 */
#include <chrono>
#include <set>

#include "base/log.h"
#include "session/manager.h"

namespace dravonik::session {
namespace {

using namespace std::chrono_literals;
constexpr auto kRequestTimeout = 5s;

// The dashboard's candidate named for the log.
std::string candidateName(const std::string& candidate) {
  if (candidate.size() <= 10) return "unknown";
  // The first entry spells out std::pair so that the list's element type can be deduced; the
  // braced entries after it convert to that type. The first marker found decides, so text
  // containing "typ srflx" gives "srflx (STUN)".
  for (const auto& [marker, name] : {std::pair{"typ relay", "relay (TURN)"},
                                     {"typ srflx", "srflx (STUN)"},
                                     {"typ host", "host (local)"},
                                     {"typ prflx", "prflx (peer reflexive)"}}) {
    if (candidate.find(marker) != std::string::npos) return name;
  }
  return "unknown";
}

}  // namespace

void Manager::onLocalCandidate(const rtc::IceCandidate& candidate) {
  log::Printf("📤 Generated ICE candidate: {}", candidate.type());
  // The flag is tested and the candidate buffered under one lock. CreatePeerConnection resets both
  // under the same mutex, so a candidate cannot slip in between its two writes.
  std::lock_guard lock(mutex_);
  if (answerSent_) {
    // Posted rather than sent here, because the request may take up to kRequestTimeout and would
    // hold mutex_ meanwhile. The candidate is captured by copy, since the reference need not
    // outlive this callback.
    candidatePosts_.Post([this, candidate] { sendICECandidate(candidate); });
    return;
  }
  pendingCandidates_.push_back(candidate);
  log::Print("   Buffered (waiting for answer to be sent first)");
}

void Manager::sendICECandidate(const rtc::IceCandidate& candidate) {
  // Read when the post runs, not when the candidate was gathered; with no session left the
  // candidate is dropped.
  const std::string current = currentSessionID();
  if (current.empty()) return;
  std::string text = candidate.candidate;
  // rfind with position 0 tests only the start of the text: "1 1 udp ..." becomes "candidate:1 1
  // udp ...", while text that has the prefix stays as it is.
  if (text.rfind("candidate:", 0) != 0) text = "candidate:" + text;
  // Locally gathered candidates carry no media ID of their own: every row says "0" and index 0.
  backend::Request request = backendRequest("POST", "/rest/v1/session_signaling", kRequestTimeout);
  request.body = Json{{"from_side", "agent"},
                      {"msg_type", "ice"},
                      {"payload", {{"candidate", text}, {"sdpMLineIndex", 0}, {"sdpMid", "0"}}},
                      {"session_id", current}};
  request.prefer = "return=minimal";
  auto response = backend::Client(cfg_.SupabaseURL, cfg_.SupabaseAnonKey).Send(request);
  // Neither kind of failure is retried here: no response at all and an HTTP error status are both
  // just logged.
  if (!response) {
    log::Printf("❌ Failed to send ICE candidate: {}", response.error());
  } else if (response->status >= 400) {
    log::Printf("❌ Failed to send ICE candidate: HTTP {} - {}", response->status, response->body);
  }
}

Result<std::vector<SignalMessage>> Manager::fetchSignalingMessages(const std::string& sessionID,
                                                                   const std::string& side) {
  backend::Request request = backendRequest("GET", "/rest/v1/session_signaling", kRequestTimeout);
  // Filters use the backend's "column=eq.value" form. Rows come oldest first, at most 50, and a
  // later call returns the same rows again, so the caller must recognise repeats.
  request.query = {{"session_id", "eq." + sessionID},
                   {"from_side", "eq." + side},
                   {"select", "*"},
                   {"order", "created_at.asc"},
                   {"limit", "50"}};
  auto response = backend::Client(cfg_.SupabaseURL, cfg_.SupabaseAnonKey).Send(request);
  if (!response) return std::unexpected(response.error());
  auto messages = DecodeSignalMessages(response->body);
  if (!messages) {
    log::Printf("⚠️  Failed to parse signals: {} (body: {})", messages.error(), response->body);
    return messages;
  }
  if (!messages->empty()) log::Printf("🔍 Fetched {} signals for session {} from {}", messages->size(), sessionID, side);
  return messages;
}

void Manager::listenForICE(const std::string& sessionID) {
  std::set<std::int64_t> seen;
  log::Print("🔍 Starting ICE candidate listener...");
  for (;;) {
    const auto connection = currentConnection();
    if (!connection) {
      log::Print("🛑 Stopped ICE candidate polling - connection closed");
      return;
    }
    const rtc::PeerConnectionState state = connection->ConnectionState();
    if (state == rtc::PeerConnectionState::Connected || state == rtc::PeerConnectionState::Failed ||
        state == rtc::PeerConnectionState::Closed) {
      log::Printf("🛑 Stopped ICE candidate polling - connection state: {}", rtc::ToString(state));
      return;
    }
    // The pause comes before the fetch, so a failed fetch also waits before the next try. A false
    // result from sleepFor ends the listener.
    if (!sleepFor(500ms)) return;
    auto rows = fetchSignalingMessages(sessionID, "dashboard");
    if (!rows) continue;
    for (const SignalMessage& row : *rows) {
      // insert reports false for an ID that is already in the set. If one poll gives rows 7 and 8
      // and the next 7, 8 and 9, only 9 gets past this line the second time. The ID is recorded
      // before the payload is decoded, so a malformed row is logged once and not on every poll.
      if (!seen.insert(row.ID).second) continue;
      if (row.MsgType != "ice") continue;
      auto payload = DecodeICEPayload(row.Payload);
      if (!payload) {
        log::Printf("⚠️  Failed to parse ICE payload: {}", payload.error());
        continue;
      }
      // WebRTC uses an empty candidate to mark the end of gathering; there is no address in it to
      // add.
      if (payload->Candidate.empty()) continue;
      handleICECandidate(payload->Candidate, payload->SDPMid, payload->SDPMLineIndex);
    }
  }
}

void Manager::handleICECandidate(const std::string& candidate, const std::string& sdpMid,
                                 std::optional<int> sdpMLineIndex) {
  const auto connection = currentConnection();
  if (!connection) {
    log::Print("⚠️  Cannot add ICE candidate - no peer connection");
    return;
  }
  log::Printf("📥 Received ICE candidate from dashboard: {}", candidateName(candidate));
  const rtc::PeerConnectionState state = connection->ConnectionState();
  // The connection may have ended since the listener last looked, as a fetch lies in between; a
  // failed or closed one takes no more candidates.
  if (state == rtc::PeerConnectionState::Failed || state == rtc::PeerConnectionState::Closed) return;
  if (auto added = connection->AddIceCandidate({candidate, sdpMid, sdpMLineIndex}); !added) {
    log::Printf("⚠️  Could not add ICE candidate (state: {}): {}", rtc::ToString(state), added.error());
  } else {
    log::Print("➕ Added ICE candidate");
  }
}

}  // namespace dravonik::session

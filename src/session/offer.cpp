#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "base/log.h"
#include "session/manager.h"

namespace dravonik::session {
namespace {

using namespace std::chrono_literals;
constexpr auto kRequestTimeout = 5s;

// The first `count` characters (not bytes) of a UTF-8 text.
std::string firstCharacters(const std::string& text, size_t count) {
  size_t i = 0;
  for (size_t seen = 0; i < text.size() && seen < count; ++seen) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

// The controller's offer: a session description object whose "type", when present, is a known kind in any case.
Result<std::string> offerSDP(const std::string& text) {
  auto parsed = DecodeJSON(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return Failf("json: cannot unmarshal {} into a session description", parsed->type_name());
  if (const auto type = parsed->find("type"); type != parsed->end() && !type->is_null()) {
    if (!type->is_string()) return Failf("json: cannot unmarshal {} into field \"type\"", type->type_name());
    std::string kind = type->get<std::string>();
    std::ranges::transform(kind, kind.begin(), [](unsigned char c) { return std::tolower(c); });
    if (kind != "offer" && kind != "pranswer" && kind != "answer" && kind != "rollback")
      return Failf("invalid session description type: {}", type->get<std::string>());
  }
  const auto sdp = parsed->find("sdp");
  if (sdp == parsed->end() || sdp->is_null()) return std::string();
  if (!sdp->is_string()) return Failf("json: cannot unmarshal {} into field \"sdp\"", sdp->type_name());
  return sdp->get<std::string>();
}

// Applies the offer and makes the answer the local description; the answer goes out before gathering ends.
Result<rtc::SessionDescription> answerOffer(const std::shared_ptr<rtc::PeerConnection>& connection,
                                            const std::string& sdp) {
  if (auto applied = connection->SetRemoteDescription({"offer", sdp}); !applied) {
    log::Printf("Failed to set remote description: {}", applied.error());
    return std::unexpected(applied.error());
  }
  auto answer = connection->CreateAnswer();
  if (!answer) {
    log::Printf("Failed to create answer: {}", answer.error());
    return std::unexpected(answer.error());
  }
  if (auto set = connection->SetLocalDescription(*answer); !set) {
    log::Printf("Failed to set local description: {}", set.error());
    return std::unexpected(set.error());
  }
  return answer;
}

}  // namespace

void Manager::handleSession(const Session& session) {
  std::lock_guard turn(setupMutex_);
  log::Print("🔧 Setting up WebRTC connection...");
  if (currentConnection() != nullptr) {
    log::Print("⚠️  Previous connection still exists, cleaning up first...");
    cleanupConnection("Preparing for new session");
    std::this_thread::sleep_for(100ms);
  }
  {
    std::lock_guard lock(mutex_);
    sessionID_ = session.ID;
  }
  if (auto created = CreatePeerConnection(iceServers()); !created) {
    log::Printf("Failed to create peer connection: {}", created.error());
    return;
  }
  log::Printf("🔍 DEBUG: session.Offer length: {}", session.Offer.size());
  if (session.Offer.empty()) {
    log::Print("❌ No offer found in session");
    return;
  }
  log::Printf("🔍 DEBUG: First 100 chars of offer: {}", firstCharacters(session.Offer, 100));
  auto sdp = offerSDP(session.Offer);
  if (!sdp) {
    log::Printf("❌ Failed to parse offer JSON: {}", sdp.error());
    return;
  }
  log::Print("📨 Processing offer from controller...");
  handleOfferDirect(session.ID, *sdp);
}

void Manager::handleOfferDirect(const std::string& sessionID, const std::string& offerSDP) {
  const auto connection = currentConnection();
  if (!connection) return;  // replaced or cleaned up meanwhile
  auto answer = answerOffer(connection, offerSDP);
  if (!answer) return;
  auto text = EncodeJSON(Json{{"type", "answer"}, {"sdp", answer->sdp}});
  if (!text) {
    log::Printf("Failed to marshal answer: {}", text.error());
    return;
  }
  sendAnswer(sessionID, *text);
}

void Manager::sendAnswer(const std::string& sessionID, const std::string& answerJSON) {
  backend::Request request = backendRequest("PATCH", "/rest/v1/webrtc_sessions", kRequestTimeout);
  request.query = {{"session_id", "eq." + sessionID}};
  request.body = Json{{"answer", answerJSON}, {"status", "answered"}};
  request.prefer = "return=minimal";
  auto response = backend::Client(cfg_.SupabaseURL, cfg_.SupabaseAnonKey).Send(request);
  if (!response) {
    log::Printf("❌ Failed to send answer: {}", response.error());
  } else if (response->status < 400) {
    log::Print("📤 Sent answer to controller");
  } else {
    log::Printf("❌ Failed to send answer: HTTP {} - {}", response->status, response->body);
  }
}

void Manager::handleWebSession(const Session& session) {
  std::lock_guard turn(setupMutex_);
  if (session.ID == currentSessionID()) {
    log::Printf("⏭️  Already handling session {}, skipping duplicate", session.ID);
    return;
  }
  log::Print("🔧 Setting up WebRTC connection (web dashboard)...");
  if (currentConnection() != nullptr || isStreaming_) {
    log::Print("🔄 New connection requested - disconnecting previous session...");
    isStreaming_ = false;
    cleanupConnection("New connection from dashboard");
    std::this_thread::sleep_for(200ms);
    log::Print("✅ Previous session disconnected, ready for new connection");
  }
  {
    std::lock_guard lock(mutex_);
    sessionID_ = session.ID;
    pendingCandidates_.clear();
    answerSent_ = false;
  }
  if (auto created = CreatePeerConnection(iceServers()); !created) {
    log::Printf("Failed to create peer connection: {}", created.error());
    return;
  }
  if (session.Offer.empty()) {
    log::Print("❌ No offer found in web session");
    return;
  }
  const auto connection = currentConnection();
  if (!connection) return;
  auto answer = answerOffer(connection, session.Offer);
  if (!answer) return;
  sendAnswerToSignaling(session.ID, answer->sdp);
  spawn([this, id = session.ID] { listenForICE(id); });
}

void Manager::sendAnswerToSignaling(const std::string& sessionID, const std::string& answerSDP) {
  backend::Request request = backendRequest("POST", "/rest/v1/session_signaling", kRequestTimeout);
  request.body = Json{{"from_side", "agent"},
                      {"msg_type", "answer"},
                      {"payload", {{"sdp", answerSDP}, {"type", "answer"}}},
                      {"session_id", sessionID}};
  request.prefer = "return=minimal";
  auto response = backend::Client(cfg_.SupabaseURL, cfg_.SupabaseAnonKey).Send(request);
  if (!response) {
    log::Printf("❌ Failed to send answer to signaling: {}", response.error());
    return;
  }
  if (response->status >= 400) {
    log::Printf("❌ Failed to send answer to signaling: HTTP {} - {}", response->status, response->body);
    return;
  }
  log::Print("📤 Sent answer to web dashboard");
  // From now on candidates go out as they come; the ones gathered so far follow the answer, in gathering order
  // (queued under the lock, so that no newer candidate overtakes them).
  std::lock_guard lock(mutex_);
  answerSent_ = true;
  if (pendingCandidates_.empty()) return;
  log::Printf("📤 Sending {} buffered ICE candidates...", pendingCandidates_.size());
  for (const rtc::IceCandidate& candidate : pendingCandidates_)
    candidatePosts_.Post([this, candidate] { sendICECandidate(candidate); });
  pendingCandidates_.clear();
}

void Manager::updateSessionStatus(const std::string& status) {
  const std::string current = currentSessionID();
  if (current.empty()) return;
  backend::Request request = backendRequest("PATCH", "/rest/v1/remote_sessions", kRequestTimeout);
  request.query = {{"id", "eq." + current}};
  request.body = Json{{"status", status}};
  request.prefer = "return=minimal";
  auto response = backend::Client(cfg_.SupabaseURL, cfg_.SupabaseAnonKey).Send(request);
  if (!response) {
    log::Printf("Failed to update session status: {}", response.error());
  } else if (response->status < 400) {
    log::Printf("✅ Session {} marked as {}", current, status);
  } else {
    log::Printf("Failed to update session (status {}): {}", response->status, response->body);
  }
}

}  // namespace dravonik::session

/*
 * Takes a discovered session to the point where its offer is answered. Both handlers end the
 * connection being served, make a new one through createConnection, which uses IceServers, and
 * hand it the offer. A controller's offer is JSON that offerSDP must unpack first; a dashboard's
 * offer is passed on as it stands.
 */
#include <algorithm>
#include <cctype>

#include "base/log.h"
#include "config/build_settings.h"
#include "session/manager.h"

// The two offer handlers: each replaces the connection that exists, builds the new one and answers the offer.
namespace dravonik::session {
namespace {

// The first `count` characters (not bytes) of a UTF-8 text.
std::string firstCharacters(const std::string& text, size_t count) {
  size_t i = 0;
  for (size_t seen = 0; i < text.size() && seen < count; ++seen) {
    // Steps over one lead byte; the inner loop then skips the continuation bytes, whose top two
    // bits are 10. For "aé" and a count of 2, i goes to 1 and then to 3, so the cut never falls
    // inside a character.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

// The controller's offer: a session description object whose "type", when present, is "offer" in any case. The
// other kinds of description (an answer, a provisional answer, a rollback) cannot be answered and are refused.
Result<std::string> offerSDP(const std::string& text) {
  auto parsed = DecodeJSON(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return Failf("json: cannot unmarshal {} into a session description", parsed->type_name());
  // A missing or null type is accepted as an offer.
  if (const auto type = parsed->find("type"); type != parsed->end() && !type->is_null()) {
    if (!type->is_string()) return Failf("json: cannot unmarshal {} into field \"type\"", type->type_name());
    std::string kind = type->get<std::string>();
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char may hold. "Offer" becomes "offer", while the errors below quote the original
    // spelling.
    std::ranges::transform(kind, kind.begin(), [](unsigned char c) { return std::tolower(c); });
    if (kind != "offer" && kind != "pranswer" && kind != "answer" && kind != "rollback")
      return Failf("invalid session description type: {}", type->get<std::string>());
    if (kind != "offer")
      return Failf("refused a session description of type \"{}\": only an offer can be answered",
                   type->get<std::string>());
  }
  const auto sdp = parsed->find("sdp");
  // A missing or null "sdp" is no error here: the result is an empty text, which handleSession
  // passes on to AnswerController.
  if (sdp == parsed->end() || sdp->is_null()) return std::string();
  if (!sdp->is_string()) return Failf("json: cannot unmarshal {} into field \"sdp\"", sdp->type_name());
  return sdp->get<std::string>();
}

}  // namespace

std::vector<rtc::IceServer> IceServers() {
  std::vector<rtc::IceServer> servers;
  for (const char* host : {settings::kStunHost1, settings::kStunHost2}) {
    if (*host != '\0') servers.push_back({{fmt::format("stun:{}:19302", host)}, "", ""});
  }
  if (*settings::kTurnHost != '\0') {
    // One entry with two URLs that share the credentials. The TCP one helps on networks that block
    // UDP.
    servers.push_back({{fmt::format("turn:{}:3478", settings::kTurnHost),
                        fmt::format("turn:{}:3478?transport=tcp", settings::kTurnHost)},
                       settings::kTurnUsername,
                       settings::kTurnCredential});
  }
  return servers;
}

void Manager::handleSession(const Session& session) {
  log::Print("🔧 Setting up WebRTC connection...");
  // createConnection would end the old connection as well; doing it here gives that end its own
  // reason. Unlike handleWebSession, there is no duplicate check, so an offer with the ID already
  // being served replaces its connection too.
  if (CurrentSessionID() != "") {
    log::Print("⚠️  Previous connection still exists, cleaning up first...");
    cleanupConnection("Preparing for new session");
  }
  const auto connection = createConnection(session.ID, OfferSource::Controller);
  if (!connection) return;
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
  connection->AnswerController(*sdp);
}

void Manager::handleWebSession(const Session& session) {
  // Must come before the cleanup below: a dashboard session that is delivered twice would
  // otherwise tear down its own connection.
  if (session.ID == CurrentSessionID()) {
    log::Printf("⏭️  Already handling session {}, skipping duplicate", session.ID);
    return;
  }
  log::Print("🔧 Setting up WebRTC connection (web dashboard)...");
  if (CurrentSessionID() != "") {
    log::Print("🔄 New connection requested - disconnecting previous session...");
    cleanupConnection("New connection from dashboard");
    log::Print("✅ Previous session disconnected, ready for new connection");
  }
  const auto connection = createConnection(session.ID, OfferSource::Dashboard);
  if (!connection) return;
  if (session.Offer.empty()) {
    log::Print("❌ No offer found in web session");
    return;
  }
  connection->AnswerDashboard(session.Offer);
}

}  // namespace dravonik::session

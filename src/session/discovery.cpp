#include <chrono>
#include <set>

#include "base/go_format.h"
#include "base/log.h"
#include "session/manager.h"

namespace dravonik::session {
namespace {

using namespace std::chrono_literals;

constexpr auto kRequestTimeout = 5s;

// A listing of the backend: any status but 200 is an error carrying the body.
Result<Json> fetchRows(const backend::Client& client, backend::Request request) {
  auto response = client.Send(request);
  if (!response) return Wrap(response.error(), "HTTP request failed");
  if (response->status != 200) return Failf("HTTP {}: {}", response->status, response->body);
  auto rows = DecodeJSON(response->body);
  if (!rows) return Wrap(rows.error(), "JSON decode failed");
  return rows;
}

}  // namespace

Result<std::vector<Session>> Manager::fetchPendingSessions() {
  backend::Request request = backendRequest("GET", "/rest/v1/webrtc_sessions", kRequestTimeout);
  request.query = {{"device_id", "eq." + device_.ID},
                   {"offer", "not.is.null"},
                   {"answer", "is.null"},
                   {"select", "*"},
                   {"order", "created_at.desc"},
                   {"limit", "1"}};
  auto rows = fetchRows(backend::Client(cfg_.SupabaseURL, cfg_.SupabaseAnonKey), request);
  if (!rows) return std::unexpected(rows.error());
  if (!rows->is_array()) return Failf("JSON decode failed: json: cannot unmarshal {} into a list", rows->type_name());
  for (const Json& row : *rows) {
    if (!row.is_object()) return Failf("JSON decode failed: json: cannot unmarshal {} into a map", row.type_name());
  }

  if (rows->empty()) {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    if (now.count() % 60 <= 1) log::Printf("🔍 No pending sessions found for device: {}", device_.ID);
  }
  std::vector<Session> sessions;
  for (const Json& row : *rows) {
    const auto id = row.find("session_id");
    if (id == row.end() || !id->is_string()) {
      log::Printf("⚠️  Skipping session with invalid session_id: {}", FormatValue(row));
      continue;
    }
    Session session;
    session.ID = id->get<std::string>();
    if (const auto offer = row.find("offer"); offer != row.end() && offer->is_string()) session.Offer = *offer;
    sessions.push_back(std::move(session));
  }
  return sessions;
}

std::pair<bool, std::string> Manager::checkSessionDevice(const std::string& sessionID) {
  backend::Request request = backendRequest("GET", "/rest/v1/remote_sessions", kRequestTimeout);
  request.query = {
      {"id", "eq." + sessionID}, {"device_id", "eq." + device_.ID}, {"select", "id,pin,status"}, {"limit", "1"}};
  auto response = backend::Client(cfg_.SupabaseURL, cfg_.SupabaseAnonKey).Send(request);
  if (!response) return {false, ""};
  const auto rows = DecodeJSON(response->body);
  if (!rows || !rows->is_array() || rows->empty() || !(*rows)[0].is_object()) return {false, ""};
  const Json& row = (*rows)[0];
  const auto status = row.find("status");
  const std::string text = status != row.end() && status->is_string() ? status->get<std::string>() : "";
  if (text == "connected" || text == "ended") return {false, ""};
  const auto pin = row.find("pin");
  return {true, pin != row.end() && pin->is_string() ? pin->get<std::string>() : ""};
}

Result<std::vector<Session>> Manager::fetchWebDashboardSessions() {
  backend::Request request = backendRequest("GET", "/rest/v1/session_signaling", kRequestTimeout);
  request.query = {{"msg_type", "eq.offer"},
                   {"from_side", "eq.dashboard"},
                   {"select", "*"},
                   {"order", "created_at.desc"},
                   {"limit", "10"}};
  auto response = backend::Client(cfg_.SupabaseURL, cfg_.SupabaseAnonKey).Send(request);
  if (!response) return Wrap(response.error(), "HTTP request failed");
  if (response->status != 200) return Failf("HTTP {}: {}", response->status, response->body);
  auto messages = DecodeSignalMessages(response->body);
  if (!messages) return Wrap(messages.error(), "JSON decode failed");

  std::vector<Session> sessions;
  for (const SignalMessage& message : *messages) {
    const auto [accepted, pin] = checkSessionDevice(message.SessionID);
    if (!accepted) continue;
    auto offer = DecodeOfferPayload(message.Payload);
    if (!offer) {
      log::Printf("⚠️  Failed to parse offer payload: {}", offer.error());
      continue;
    }
    Session session;
    session.ID = message.SessionID;
    session.PIN = pin;
    session.Offer = offer->SDP;
    sessions.push_back(std::move(session));
  }
  return sessions;
}

void Manager::ListenForSessions() {
  std::set<std::string> taken;
  int errorCount = 0;
  log::Print("🔄 Session polling started (checking every 2 seconds)");
  log::Print("   Listening on: webrtc_sessions (controller) + session_signaling (dashboard)");
  log::Printf("   Device ID: {}", device_.ID);
  log::Printf("   Supabase URL: {}", cfg_.SupabaseURL);
  spawn([this] { listenForKickSignals(); });

  while (sleepFor(pollPeriod_)) {
    std::shared_ptr<rtc::PeerConnection> connection;
    std::string current;
    {
      std::lock_guard lock(mutex_);
      connection = peerConnection_;
      current = sessionID_;
    }
    if (!current.empty() && connection && checkIfKicked()) {
      log::Print("🔴 Session was kicked - cleaning up for new connection");
      cleanupConnection("Kicked by new controller");
      continue;
    }
    if (connection && connection->ConnectionState() == rtc::PeerConnectionState::Connected) continue;

    auto pending = fetchPendingSessions();
    if (!pending) {
      ++errorCount;
      if (errorCount % 30 == 1)
        log::Printf("⚠️  Error fetching webrtc_sessions (count: {}): {}", errorCount, pending.error());
    } else if (errorCount > 0) {
      log::Printf("✅ Session polling recovered after {} errors", errorCount);
      errorCount = 0;
    }
    for (const Session& session : pending.value_or(std::vector<Session>{})) {
      if (!taken.insert(session.ID).second) continue;
      log::Printf("📞 Incoming session (controller): {}", session.ID);
      log::Printf("   Device ID: {}", device_.ID);
      spawn([this, session] { handleSession(session); });
    }

    auto dashboard = fetchWebDashboardSessions();
    if (!dashboard && errorCount % 30 == 1)
      log::Printf("⚠️  Error fetching session_signaling: {}", dashboard.error());
    for (const Session& session : dashboard.value_or(std::vector<Session>{})) {
      if (!taken.insert(session.ID).second) continue;
      log::Printf("📞 Incoming session (web dashboard): {}", session.ID);
      log::Printf("   Device ID: {}", device_.ID);
      spawn([this, session] { handleWebSession(session); });
    }
  }
}

}  // namespace dravonik::session

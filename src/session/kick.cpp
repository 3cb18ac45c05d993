/*
 * Detects that another controller has taken over the session. listenForKickSignals polls for a
 * "kick" row about once a second and ends the connection at the first one, while checkIfKicked
 * asks a backend function for a yes or no.
 */
#include <chrono>

#include "base/log.h"
#include "session/manager.h"

namespace dravonik::session {
namespace {

using namespace std::chrono_literals;
constexpr auto kRequestTimeout = 3s;

}  // namespace

Result<std::vector<SignalMessage>> Manager::fetchKickSignals(const std::string& sessionID) {
  backend::Request request = backendRequest("GET", "/rest/v1/session_signaling", kRequestTimeout);
  request.query = {{"session_id", "eq." + sessionID}, {"msg_type", "eq.kick"}, {"select", "*"}, {"limit", "1"}};
  auto response = backend::Client(cfg_.SupabaseURL, cfg_.SupabaseAnonKey).Send(request);
  if (!response) return std::unexpected(response.error());
  return DecodeSignalMessages(response->body);
}

// Everything but a JSON object with a boolean true under "kicked" counts as not kicked: no
// session, no response, unreadable JSON or a value of another type. A backend outage therefore
// does not end a session.
bool Manager::checkIfKicked() {
  const std::string current = currentSessionID();
  if (current.empty()) return false;
  backend::Request request = backendRequest("POST", "/rest/v1/rpc/check_session_kicked", kRequestTimeout);
  request.body = Json{{"p_session_id", current}};
  auto response = backend::Client(cfg_.SupabaseURL, cfg_.SupabaseAnonKey).Send(request);
  if (!response) return false;
  const auto answer = DecodeJSON(response->body);
  if (!answer || !answer->is_object()) return false;
  const auto kicked = answer->find("kicked");
  return kicked != answer->end() && kicked->is_boolean() && kicked->get<bool>();
}

void Manager::listenForKickSignals() {
  log::Print("👂 Started kick signal listener");
  while (sleepFor(1s)) {
    const std::string current = currentSessionID();
    // Having no session does not end the listener; the ID is read afresh each round, so a session
    // that starts later is picked up.
    if (current.empty()) continue;
    auto rows = fetchKickSignals(current);
    if (!rows) continue;
    for (const SignalMessage& row : *rows) {
      if (row.MsgType != "kick") continue;
      log::Print("🔴 KICK SIGNAL RECEIVED - another controller took over");
      log::Printf("   Kick payload: {}", EncodeJSON(row.Payload).value_or("null"));
      cleanupConnection("Kicked by new controller");
      return;  // from now on takeovers are found by the discovery loop's check alone
    }
  }
}

}  // namespace dravonik::session

/*
 * Turns session signalling into HTTP requests to the backend and reads the replies into sessions,
 * messages, verdicts or errors. Discovery lists open offers, and each dashboard offer is checked
 * with a second request before it becomes a Session. Controller and dashboard sessions live in
 * different tables, so the write paths differ by source. One helper builds the requests and
 * attaches the current access token. EndedSessions adds the only state that changes between calls:
 * a mutex-guarded list of sessions whose "ended" write failed, which go through the same status
 * write again.
 */
#include "session/signaling.h"

#include <chrono>

#include "base/go_format.h"
#include "base/log.h"

namespace dravonik::session {
namespace {

using namespace std::chrono_literals;

// Applies to each request on its own, so a call that makes several requests can take a multiple of
// it.
constexpr auto kRequestTimeout = 5s;
constexpr auto kKickTimeout = 3s;

// A listing of the backend: any status but 200 is an error carrying the body.
Result<Json> fetchRows(const backend::Client& client, const backend::Request& request) {
  auto response = client.Send(request);
  if (!response) return Wrap(response.error(), "HTTP request failed");
  // Tested before decoding, so an error body that is not JSON is reported with its status and
  // text, not as a decode failure.
  if (response->status != 200) return Failf("HTTP {}: {}", response->status, response->body);
  auto rows = DecodeJSON(response->body);
  if (!rows) return Wrap(rows.error(), "JSON decode failed");
  return rows;
}

}  // namespace

// The token provider is kept by reference and must outlive this object.
Signaling::Signaling(backend::Client client, std::string deviceID, const auth::TokenProvider& tokens)
    : client_(std::move(client)), deviceID_(std::move(deviceID)), tokens_(tokens) {}

// The token is read each time a request is built, so a renewed one is used from the next request
// on.
backend::Request Signaling::request(std::string method, std::string path, std::chrono::milliseconds timeout) const {
  return backend::Request{
      .method = std::move(method), .path = std::move(path), .bearer = tokens_.AccessToken(), .timeout = timeout};
}

// Asks for at most one row, this device's newest one with an offer and no answer. Until sendAnswer
// fills the answer column, later calls can return the same session again.
Result<std::vector<Session>> Signaling::fetchPendingSessions() const {
  backend::Request pending = request("GET", "/rest/v1/webrtc_sessions", kRequestTimeout);
  pending.query = {{"device_id", "eq." + deviceID_},
                   {"offer", "not.is.null"},
                   {"answer", "is.null"},
                   {"select", "*"},
                   {"order", "created_at.desc"},
                   {"limit", "1"}};
  auto rows = fetchRows(client_, pending);
  if (!rows) return std::unexpected(rows.error());
  if (!rows->is_array()) return Failf("JSON decode failed: json: cannot unmarshal {} into a list", rows->type_name());
  // The whole list is checked first, so a malformed reply fails the call before a session is
  // built, and the find calls below run on objects only.
  for (const Json& row : *rows) {
    if (!row.is_object()) return Failf("JSON decode failed: json: cannot unmarshal {} into a map", row.type_name());
  }

  if (rows->empty()) {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // Keeps frequent polling from flooding the log: only calls in the first two seconds of a
    // minute write the line. 120 % 60 = 0 and 121 % 60 = 1 log, 122 % 60 = 2 does not.
    if (now.count() % 60 <= 1) log::Printf("🔍 No pending sessions found for device: {}", deviceID_);
  }
  std::vector<Session> sessions;
  for (const Json& row : *rows) {
    const auto id = row.find("session_id");
    // Without a usable ID the session could not be addressed later, so the row is dropped and the
    // rest of the list still counts.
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

// Filters by session and device together, so another device's session yields no row. A failed
// request, an undecodable body, an empty list or a first row that is not an object all give the
// default result, not accepted; the caller cannot tell these from a real refusal.
DeviceCheck Signaling::checkSessionDevice(const std::string& sessionID) const {
  backend::Request check = request("GET", "/rest/v1/remote_sessions", kRequestTimeout);
  check.query = {
      {"id", "eq." + sessionID}, {"device_id", "eq." + deviceID_}, {"select", "id,pin,status"}, {"limit", "1"}};
  auto response = client_.Send(check);
  if (!response) return {};
  const auto rows = DecodeJSON(response->body);
  if (!rows || !rows->is_array() || rows->empty() || !(*rows)[0].is_object()) return {};
  const Json& row = (*rows)[0];
  const auto status = row.find("status");
  // A missing or non-string status reads as "" and passes the test below: only the exact words
  // "connected" and "ended" refuse the session.
  const std::string text = status != row.end() && status->is_string() ? status->get<std::string>() : "";
  if (text == "connected" || text == "ended") return {};
  const auto pin = row.find("pin");
  return {true, pin != row.end() && pin->is_string() ? pin->get<std::string>() : ""};
}

// One request lists the offers, then each offer costs one more for its device check, one after
// another: three offers mean four requests. A failed listing fails the call, while a failed check
// only leaves out that offer.
Result<std::vector<Session>> Signaling::fetchWebDashboardSessions() const {
  // The backend lists this device's open offers, newest first: offers for other devices, however many, never
  // crowd them out.
  backend::Request offers = request("POST", "/rest/v1/rpc/dashboard_offers", kRequestTimeout);
  offers.body = Json{{"p_device_id", deviceID_}};
  auto response = client_.Send(offers);
  if (!response) return Wrap(response.error(), "HTTP request failed");
  if (response->status != 200) return Failf("HTTP {}: {}", response->status, response->body);
  auto messages = DecodeSignalMessages(response->body);
  if (!messages) return Wrap(messages.error(), "JSON decode failed");

  std::vector<Session> sessions;
  for (const SignalMessage& message : *messages) {
    const DeviceCheck check = checkSessionDevice(message.SessionID);
    if (!check.accepted) continue;
    // A row that can never be answered is listed all the same, so that discovery takes it (and reports it) once.
    auto sdp = DashboardOfferSDP(message.Payload);
    Session session{.ID = message.SessionID, .PIN = check.pin};
    // Either Offer or Refusal is assigned, not both, which lets a reader tell an answerable
    // session from one to report.
    if (sdp) {
      session.Offer = std::move(*sdp);
    } else {
      session.Refusal = std::move(sdp.error());
    }
    sessions.push_back(std::move(session));
  }
  return sessions;
}

// The answer is stored as one string, not as a nested object. Filling it also takes the row out of
// fetchPendingSessions, which asks for a null answer. A failure shows in the log alone.
void Signaling::sendAnswer(const std::string& sessionID, const std::string& answerJSON) const {
  backend::Request answer = request("PATCH", "/rest/v1/webrtc_sessions", kRequestTimeout);
  answer.query = {{"session_id", "eq." + sessionID}};
  answer.body = Json{{"answer", answerJSON}, {"status", "answered"}};
  answer.prefer = "return=minimal";
  auto response = client_.Send(answer);
  if (!response) {
    log::Printf("❌ Failed to send answer: {}", response.error());
  } else if (response->status < 400) {
    log::Print("📤 Sent answer to controller");
  } else {
    log::Printf("❌ Failed to send answer: HTTP {} - {}", response->status, response->body);
  }
}

// Posts a new row, where sendAnswer changes an existing one, so a repeated call posts the answer
// again. The SDP sits beside its type in a nested payload object.
bool Signaling::sendAnswerToSignaling(const std::string& sessionID, const std::string& answerSDP) const {
  backend::Request answer = request("POST", "/rest/v1/session_signaling", kRequestTimeout);
  answer.body = Json{{"from_side", "agent"},
                     {"msg_type", "answer"},
                     {"payload", {{"sdp", answerSDP}, {"type", "answer"}}},
                     {"session_id", sessionID}};
  answer.prefer = "return=minimal";
  auto response = client_.Send(answer);
  if (!response) {
    log::Printf("❌ Failed to send answer to signaling: {}", response.error());
    return false;
  }
  if (response->status >= 400) {
    log::Printf("❌ Failed to send answer to signaling: HTTP {} - {}", response->status, response->body);
    return false;
  }
  log::Print("📤 Sent answer to web dashboard");
  return true;
}

// The source picks both the table and its key column: session_id for the controller, id for the
// dashboard. The result separates a write worth repeating (Failed) from one that is not
// (NoSuchSession), and EndedSessions relies on that. An empty ID sends no request.
StatusWrite Signaling::updateSessionStatus(const std::string& sessionID, OfferSource source,
                                           const std::string& status) const {
  if (sessionID.empty()) return StatusWrite::NoSuchSession;
  // The changed rows come back (their key only), so that a session without a row is not taken for a written one.
  const bool controller = source == OfferSource::Controller;
  const std::string key = controller ? "session_id" : "id";
  backend::Request update =
      request("PATCH", controller ? "/rest/v1/webrtc_sessions" : "/rest/v1/remote_sessions", kRequestTimeout);
  update.query = {{key, "eq." + sessionID}, {"select", key}};
  update.body = Json{{"status", status}};
  update.prefer = "return=representation";
  auto response = client_.Send(update);
  if (!response) {
    log::Printf("Failed to update session status: {}", response.error());
    return StatusWrite::Failed;
  }
  if (response->status >= 400) {
    log::Printf("Failed to update session (status {}): {}", response->status, response->body);
    return StatusWrite::Failed;
  }
  const auto rows = DecodeJSON(response->body);
  // The returned rows are the proof of the write, so a success status with an unreadable body
  // still counts as Failed.
  if (!rows || !rows->is_array()) {
    log::Printf("Failed to update session status: unexpected answer (status {}): {}", response->status, response->body);
    return StatusWrite::Failed;
  }
  // A filter that matches no row is not an HTTP error; it shows only as an empty list.
  if (rows->empty()) {
    log::Printf("Failed to update session status: no session {} to mark as {}", sessionID, status);
    return StatusWrite::NoSuchSession;
  }
  log::Printf("✅ Session {} marked as {}", sessionID, status);
  return StatusWrite::Written;
}

// The request runs before the lock is taken, so a slow backend does not block Pending or another
// MarkEnded. NoSuchSession is dropped like a success, since repeating that write would gain
// nothing.
void EndedSessions::MarkEnded(const std::string& sessionID, OfferSource source) {
  if (signaling_.updateSessionStatus(sessionID, source, "ended") != StatusWrite::Failed) return;
  std::lock_guard lock(mutex_);
  pending_.emplace_back(sessionID, source);
}

// Takes the whole list out under the lock, writes without it, then puts back what failed. With A
// and B queued, A failing and C added by MarkEnded during the writes, the list ends as A, C.
void EndedSessions::Retry() {
  std::vector<std::pair<std::string, OfferSource>> trying;
  {
    std::lock_guard lock(mutex_);
    trying.swap(pending_);
  }
  if (trying.empty()) return;
  std::vector<std::pair<std::string, OfferSource>> failed;
  for (const auto& [sessionID, source] : trying) {
    if (signaling_.updateSessionStatus(sessionID, source, "ended") == StatusWrite::Failed)
      failed.emplace_back(sessionID, source);
  }
  std::lock_guard lock(mutex_);
  pending_.insert(pending_.begin(), failed.begin(), failed.end());
}

// Sessions that Retry is writing at this moment are not counted, so 0 does not prove that all
// writes are done.
size_t EndedSessions::Pending() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

void Signaling::sendICECandidate(const std::string& sessionID, const rtc::IceCandidate& candidate) const {
  if (sessionID.empty()) return;
  std::string text = candidate.candidate;
  // rfind from position 0 tests only the start of the text: "1 1 udp" becomes "candidate:1 1 udp",
  // while a text that already has the prefix stays as it is.
  if (text.rfind("candidate:", 0) != 0) text = "candidate:" + text;
  // Locally gathered candidates carry no media ID of their own: every row says "0" and index 0.
  backend::Request post = request("POST", "/rest/v1/session_signaling", kRequestTimeout);
  post.body = Json{{"from_side", "agent"},
                   {"msg_type", "ice"},
                   {"payload", {{"candidate", text}, {"sdpMLineIndex", 0}, {"sdpMid", "0"}}},
                   {"session_id", sessionID}};
  post.prefer = "return=minimal";
  auto response = client_.Send(post);
  if (!response) {
    log::Printf("❌ Failed to send ICE candidate: {}", response.error());
  } else if (response->status >= 400) {
    log::Printf("❌ Failed to send ICE candidate: HTTP {} - {}", response->status, response->body);
  }
}

// Reads from the oldest row on each call and keeps no mark of what was read, so the caller must
// skip rows it has already handled.
Result<std::vector<SignalMessage>> Signaling::fetchSignalingMessages(const std::string& sessionID,
                                                                     const std::string& side) const {
  backend::Request rows = request("GET", "/rest/v1/session_signaling", kRequestTimeout);
  rows.query = {{"session_id", "eq." + sessionID},
                {"from_side", "eq." + side},
                {"select", "*"},
                {"order", "created_at.asc"},
                {"limit", "50"}};
  auto response = client_.Send(rows);
  if (!response) return std::unexpected(response.error());
  auto messages = DecodeSignalMessages(response->body);
  if (!messages) {
    log::Printf("⚠️  Failed to parse signals: {} (body: {})", messages.error(), response->body);
    return messages;
  }
  if (!messages->empty()) log::Printf("🔍 Fetched {} signals for session {} from {}", messages->size(), sessionID, side);
  return messages;
}

// The filter leaves out from_side, so a kick row written by either side matches.
Result<std::vector<SignalMessage>> Signaling::fetchKickSignals(const std::string& sessionID) const {
  backend::Request kicks = request("GET", "/rest/v1/session_signaling", kKickTimeout);
  kicks.query = {{"session_id", "eq." + sessionID}, {"msg_type", "eq.kick"}, {"select", "*"}, {"limit", "1"}};
  auto response = client_.Send(kicks);
  if (!response) return std::unexpected(response.error());
  return DecodeSignalMessages(response->body);
}

// Doubt counts as not kicked: a failed request, a reply that is no object or a "kicked" that is no
// boolean all give false. {"kicked": true} gives true, {"kicked": "true"} gives false.
bool Signaling::checkIfKicked(const std::string& sessionID) const {
  if (sessionID.empty()) return false;
  backend::Request check = request("POST", "/rest/v1/rpc/check_session_kicked", kKickTimeout);
  check.body = Json{{"p_session_id", sessionID}};
  auto response = client_.Send(check);
  if (!response) return false;
  const auto answer = DecodeJSON(response->body);
  if (!answer || !answer->is_object()) return false;
  const auto kicked = answer->find("kicked");
  return kicked != answer->end() && kicked->is_boolean() && kicked->get<bool>();
}

}  // namespace dravonik::session

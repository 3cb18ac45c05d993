#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "auth/token_provider.h"
#include "backend/request.h"
#include "base/error.h"
#include "rtc/rtc.h"
#include "session/records.h"

// The agent's side of session signalling with the backend: every request about connection requests, answers,
// candidates, session status and kicks. Nothing here keeps state between calls; the callers (discovery, the offer
// handlers, one connection's candidate exchange) decide what to do with the answers. Every request carries the
// signed-in owner's access token: the backend shows a device's sessions to its owner alone.
namespace dravonik::session {

// What the device check found for a dashboard offer.
struct DeviceCheck {
  bool accepted = false;  // the session belongs to this device and is neither connected nor ended
  std::string pin;        // the session's PIN, "" when none
};

// What writing a session's status came to.
enum class StatusWrite {
  Written,        // the session's row has the new status
  NoSuchSession,  // the backend has no row of that session (for this account): nothing to write
  Failed,         // the backend could not be reached or failed: worth another try
};

class Signaling {
 public:
  // `client` reaches the backend (tests give it a fake transport); requests carry the current token of `tokens`.
  Signaling(backend::Client client, std::string deviceID, const auth::TokenProvider& tokens);

  const std::string& deviceID() const { return deviceID_; }

  // Discovery: the newest unanswered controller offer for this device (zero or one), and the newest ten open
  // dashboard offers for this device that pass the device check.
  Result<std::vector<Session>> fetchPendingSessions() const;
  Result<std::vector<Session>> fetchWebDashboardSessions() const;
  DeviceCheck checkSessionDevice(const std::string& sessionID) const;

  // Answers: into the controller's "webrtc_sessions" row, or as an "answer" row for the dashboard. Both log their
  // outcome; the dashboard variant tells whether the row was stored.
  void sendAnswer(const std::string& sessionID, const std::string& answerJSON) const;
  bool sendAnswerToSignaling(const std::string& sessionID, const std::string& answerSDP) const;

  // Writes a session's status where the session lives ("webrtc_sessions" for the controller, "remote_sessions" for
  // the dashboard) and logs the outcome; success only when the session's row was changed.
  StatusWrite updateSessionStatus(const std::string& sessionID, OfferSource source, const std::string& status) const;

  // Candidates with the dashboard: posts one local candidate, lists the rows one side wrote.
  void sendICECandidate(const std::string& sessionID, const rtc::IceCandidate& candidate) const;
  Result<std::vector<SignalMessage>> fetchSignalingMessages(const std::string& sessionID,
                                                            const std::string& side) const;

  // Kicks: a "kick" row of the session (at most one), and the backend's own verdict.
  Result<std::vector<SignalMessage>> fetchKickSignals(const std::string& sessionID) const;
  bool checkIfKicked(const std::string& sessionID) const;

 private:
  backend::Request request(std::string method, std::string path, std::chrono::milliseconds timeout) const;

  backend::Client client_;
  std::string deviceID_;
  const auth::TokenProvider& tokens_;
};

// The sessions whose end has to be written: each is marked "ended" at once, and one whose write failed (the backend
// was unreachable or failed) is kept and written again by Retry until it is written or found gone.
class EndedSessions {
 public:
  explicit EndedSessions(const Signaling& signaling) : signaling_(signaling) {}

  void MarkEnded(const std::string& sessionID, OfferSource source);
  void Retry();
  size_t Pending() const;

 private:
  const Signaling& signaling_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, OfferSource>> pending_;
};

}  // namespace dravonik::session

#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "backend/request.h"
#include "base/error.h"
#include "rtc/rtc.h"
#include "session/records.h"

// The agent's side of session signalling with the backend: every request about connection requests, answers,
// candidates, session status and kicks. Nothing here keeps state between calls; the callers (discovery, the offer
// handlers, one connection's candidate exchange) decide what to do with the answers.
namespace dravonik::session {

// What the device check found for a dashboard offer.
struct DeviceCheck {
  bool accepted = false;  // the session belongs to this device and is neither connected nor ended
  std::string pin;        // the session's PIN, "" when none
};

class Signaling {
 public:
  // `client` reaches the backend (tests give it a fake transport); requests carry `bearer` as their token.
  Signaling(backend::Client client, std::string deviceID, std::string bearer);

  const std::string& deviceID() const { return deviceID_; }

  // Discovery: the newest unanswered controller offer for this device (zero or one), and the newest ten dashboard
  // offers that pass the device check.
  Result<std::vector<Session>> fetchPendingSessions() const;
  Result<std::vector<Session>> fetchWebDashboardSessions() const;
  DeviceCheck checkSessionDevice(const std::string& sessionID) const;

  // Answers: into the controller's "webrtc_sessions" row, or as an "answer" row for the dashboard. Both log their
  // outcome; the dashboard variant tells whether the row was stored.
  void sendAnswer(const std::string& sessionID, const std::string& answerJSON) const;
  bool sendAnswerToSignaling(const std::string& sessionID, const std::string& answerSDP) const;

  // Writes a session's status into "remote_sessions" and logs the outcome.
  void updateSessionStatus(const std::string& sessionID, const std::string& status) const;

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
  std::string bearer_;
};

}  // namespace dravonik::session

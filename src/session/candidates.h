#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/serial_queue.h"
#include "rtc/rtc.h"
#include "session/signaling.h"

namespace dravonik::session {

// One connection's ICE candidates with the web dashboard, through "session_signaling" rows: the agent's own are held
// back until its answer is stored and then posted in gathering order, one request after the other and never on the
// WebRTC thread; the dashboard's are polled every 500 ms until the connection settles. Controller sessions use only
// the first half, and their answer is never stored here, so their candidates stay held.
class CandidateExchange {
 public:
  CandidateExchange(const Signaling& signaling, std::string sessionID, rtc::PeerConnection& peer);
  CandidateExchange(const CandidateExchange&) = delete;
  CandidateExchange& operator=(const CandidateExchange&) = delete;
  // Stops the poller and posts nothing more; waits for both.
  ~CandidateExchange();

  // The local-candidate callback of the connection.
  void OnLocalCandidate(const rtc::IceCandidate& candidate);
  // The dashboard's answer row is stored: the held-back candidates follow it, later ones go out at once.
  void AnswerStored();
  // listenForICE: polls the dashboard's candidate rows until the connection is connected, failed or closed.
  void StartPolling();
  // Ends the poller and waits for it; candidates gathered from now on are not posted.
  void Stop();

 private:
  void listenForICE();
  void handleICECandidate(const std::string& candidate, const std::string& sdpMid, std::optional<int> sdpMLineIndex);
  void post(const rtc::IceCandidate& candidate);

  const Signaling& signaling_;
  const std::string sessionID_;
  rtc::PeerConnection& peer_;

  std::mutex mutex_;  // the fields below
  std::vector<rtc::IceCandidate> pendingCandidates_;
  bool answerSent_ = false;
  bool stopping_ = false;
  std::condition_variable wake_;
  std::thread poller_;
  // Posts run here in order; declared last, so it drains and joins before the rest goes.
  std::optional<SerialQueue> posts_;
};

}  // namespace dravonik::session

/*
 * Carries ICE candidates both ways between a peer connection and the signaling rows. Local
 * candidates are buffered until the answer is stored, then go through a serial queue that sends
 * them one by one. Remote ones are fetched by a polling thread, which filters out repeats and adds
 * the rest to the peer. One mutex guards the buffer and the flags, and stopping_ ends both
 * directions.
 */
#include "session/candidates.h"

#include <chrono>
#include <set>

#include "base/log.h"

namespace dravonik::session {
namespace {

using namespace std::chrono_literals;

// The dashboard's candidate named for the log.
std::string candidateName(const std::string& candidate) {
  // Text of 10 characters or fewer is not searched at all.
  if (candidate.size() <= 10) return "unknown";
  for (const auto& [marker, name] : {std::pair{"typ relay", "relay (TURN)"},
                                     {"typ srflx", "srflx (STUN)"},
                                     {"typ host", "host (local)"},
                                     {"typ prflx", "prflx (peer reflexive)"}}) {
    if (candidate.find(marker) != std::string::npos) return name;
  }
  return "unknown";
}

bool settled(rtc::PeerConnectionState state) {
  return state == rtc::PeerConnectionState::Connected || state == rtc::PeerConnectionState::Failed ||
         state == rtc::PeerConnectionState::Closed;
}

}  // namespace

CandidateExchange::CandidateExchange(const Signaling& signaling, std::string sessionID, rtc::PeerConnection& peer)
    : signaling_(signaling), sessionID_(std::move(sessionID)), peer_(peer) {
  posts_.emplace();
}

CandidateExchange::~CandidateExchange() {
  // Stopping first makes posts still waiting in the queue return without sending, so draining it
  // waits at most for a request already under way.
  Stop();
  posts_.reset();
}

void CandidateExchange::Stop() {
  {
    // Setting the flag under the mutex keeps the poller from testing it and then missing the
    // notification. The lock is released before the join, because the poller needs it to wake up.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (poller_.joinable()) poller_.join();
}

void CandidateExchange::post(const rtc::IceCandidate& candidate) {
  // The task holds its own copy of the candidate, as it may run after the caller's reference is
  // gone. It drops the lock before sending, so a slow request does not block the threads that
  // gather candidates or call Stop.
  posts_->Post([this, candidate] {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    signaling_.sendICECandidate(sessionID_, candidate);
  });
}

void CandidateExchange::OnLocalCandidate(const rtc::IceCandidate& candidate) {
  log::Printf("📤 Generated ICE candidate: {}", candidate.type());
  // Testing answerSent_ and then queueing or buffering under one lock means a candidate is either
  // in the buffer when AnswerStored flushes it or queued behind that flush.
  std::lock_guard lock(mutex_);
  if (answerSent_) {
    post(candidate);
    return;
  }
  pendingCandidates_.push_back(candidate);
  log::Print("   Buffered (waiting for answer to be sent first)");
}

void CandidateExchange::AnswerStored() {
  // Queued under the lock, so that no newer candidate overtakes the held-back ones.
  std::lock_guard lock(mutex_);
  answerSent_ = true;
  if (pendingCandidates_.empty()) return;
  log::Printf("📤 Sending {} buffered ICE candidates...", pendingCandidates_.size());
  for (const rtc::IceCandidate& candidate : pendingCandidates_) post(candidate);
  pendingCandidates_.clear();
}

void CandidateExchange::StartPolling() {
  std::lock_guard lock(mutex_);
  // A poller that has finished by itself is still joinable until Stop joins it, so polling starts
  // at most once per object.
  if (stopping_ || poller_.joinable()) return;
  poller_ = std::thread([this] { listenForICE(); });
}

void CandidateExchange::listenForICE() {
  std::set<std::int64_t> seen;
  log::Print("🔍 Starting ICE candidate listener...");
  for (;;) {
    const rtc::PeerConnectionState state = peer_.ConnectionState();
    if (settled(state)) {
      log::Printf("🛑 Stopped ICE candidate polling - connection state: {}", rtc::ToString(state));
      return;
    }
    {
      std::unique_lock lock(mutex_);
      // The wait gives true only when stopping; a timeout gives false and goes on to the fetch.
      // Since it comes first in every round, a failed fetch is also retried no sooner than 500 ms
      // later.
      if (wake_.wait_for(lock, 500ms, [this] { return stopping_; })) {
        log::Print("🛑 Stopped ICE candidate polling - connection closed");
        return;
      }
    }
    auto rows = signaling_.fetchSignalingMessages(sessionID_, "dashboard");
    if (!rows) continue;
    for (const SignalMessage& row : *rows) {
      // The same rows can come back on later polls. The ID is recorded before the payload is
      // decoded, so a malformed row is logged once and not on every round.
      if (!seen.insert(row.ID).second) continue;
      if (row.MsgType != "ice") continue;
      auto payload = DecodeICEPayload(row.Payload);
      if (!payload) {
        log::Printf("⚠️  Failed to parse ICE payload: {}", payload.error());
        continue;
      }
      if (payload->Candidate.empty()) continue;
      handleICECandidate(payload->Candidate, payload->SDPMid, payload->SDPMLineIndex);
    }
  }
}

void CandidateExchange::handleICECandidate(const std::string& candidate, const std::string& sdpMid,
                                           std::optional<int> sdpMLineIndex) {
  log::Printf("📥 Received ICE candidate from dashboard: {}", candidateName(candidate));
  // The state is read again because it may have changed during the fetch. Connected still passes,
  // so the rest of a batch is added even if the connection came up midway.
  const rtc::PeerConnectionState state = peer_.ConnectionState();
  if (state == rtc::PeerConnectionState::Failed || state == rtc::PeerConnectionState::Closed) return;
  if (auto added = peer_.AddIceCandidate({candidate, sdpMid, sdpMLineIndex}); !added) {
    log::Printf("⚠️  Could not add ICE candidate (state: {}): {}", rtc::ToString(state), added.error());
  } else {
    log::Print("➕ Added ICE candidate");
  }
}

}  // namespace dravonik::session

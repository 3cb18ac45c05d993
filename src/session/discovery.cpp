/*
 * Polls two sources for connection requests and hands each new session to the host, while a second
 * thread looks for kick rows. Run drives the cycles and owns that thread; both loops pause in
 * sleepFor, so one Stop ends them. Only the polling loop touches `taken_` and `errorCount_`, which
 * therefore need no lock, whereas `stopping_` is shared under the mutex.
 */
#include "session/discovery.h"

#include "base/log.h"

namespace dravonik::session {

using namespace std::chrono_literals;

Discovery::Discovery(const Signaling& signaling, DiscoveryHost& host, std::string backendURL,
                     std::chrono::milliseconds period)
    : signaling_(signaling), host_(host), backendURL_(std::move(backendURL)), period_(period) {}

void Discovery::Stop() {
  {
    // Set under the lock, so that a sleeper between testing the flag and starting to wait cannot
    // miss the wake-up.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
}

bool Discovery::sleepFor(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  // wait_for returns the flag's value: false after a full sleep, true once stopped. Spurious
  // wake-ups just go on waiting, and any sleep begun after Stop ends at once.
  return !wake_.wait_for(lock, duration, [this] { return stopping_; });
}

void Discovery::Run() {
  log::Print("🔄 Session polling started (checking every 2 seconds)");
  log::Print("   Listening on: webrtc_sessions (controller) + session_signaling (dashboard)");
  log::Printf("   Device ID: {}", signaling_.deviceID());
  log::Printf("   Supabase URL: {}", backendURL_);
  std::thread kickListener([this] { listenForKickSignals(); });
  while (sleepFor(period_)) cycle();
  // The listener uses this object, so Run may not return before it has ended.
  kickListener.join();
}

void Discovery::cycle() {
  const DiscoveryHost::Current current = host_.CurrentSession();
  if (!current.sessionID.empty() && current.hasConnection && signaling_.checkIfKicked(current.sessionID)) {
    log::Print("🔴 Session was kicked - cleaning up for new connection");
    host_.OnKicked(current.sessionID);
    return;
  }
  if (current.connected) return;  // no offers are looked for while a session is live

  auto pending = signaling_.fetchPendingSessions();
  if (!pending) {
    ++errorCount_;
    // Logs failures 1, 31, 61 and so on of an unbroken run.
    if (errorCount_ % 30 == 1)
      log::Printf("⚠️  Error fetching webrtc_sessions (count: {}): {}", errorCount_, pending.error());
  } else if (errorCount_ > 0) {
    log::Printf("✅ Session polling recovered after {} errors", errorCount_);
    errorCount_ = 0;
  }
  for (Session& session : pending.value_or(std::vector<Session>{})) {
    // Both sources share this set, so an ID seen in either is handed on once.
    if (!taken_.insert(session.ID).second) continue;
    log::Printf("📞 Incoming session (controller): {}", session.ID);
    log::Printf("   Device ID: {}", signaling_.deviceID());
    host_.OnOffer(std::move(session), OfferSource::Controller);
  }

  auto dashboard = signaling_.fetchWebDashboardSessions();
  if (!dashboard && errorCount_ % 30 == 1)
    log::Printf("⚠️  Error fetching session_signaling: {}", dashboard.error());
  for (Session& session : dashboard.value_or(std::vector<Session>{})) {
    if (!taken_.insert(session.ID).second) continue;
    // Checked after the insertion, so a refused offer is reported once and not on every poll.
    if (session.Refusal) {
      reportRefusal(session.ID, *session.Refusal);
      continue;
    }
    log::Printf("📞 Incoming session (web dashboard): {}", session.ID);
    log::Printf("   Device ID: {}", signaling_.deviceID());
    host_.OnOffer(std::move(session), OfferSource::Dashboard);
  }
}

void Discovery::reportRefusal(const std::string& sessionID, const OfferRefusal& refusal) {
  switch (refusal.defect) {
    case OfferDefect::Unreadable:
      log::Printf("⚠️  Failed to parse offer payload: {}", refusal.detail);
      return;
    case OfferDefect::NotAnOffer:
      log::Printf("⚠️  Refusing session {}: its offer has the type \"{}\", only \"offer\" can be answered",
                  sessionID, refusal.detail);
      return;
  }
}

void Discovery::listenForKickSignals() {
  log::Print("👂 Started kick signal listener");
  while (sleepFor(1s)) {
    const std::string current = host_.CurrentSession().sessionID;
    if (current.empty()) continue;
    auto rows = signaling_.fetchKickSignals(current);
    if (!rows) continue;
    for (const SignalMessage& row : *rows) {
      if (row.MsgType != "kick") continue;
      log::Print("🔴 KICK SIGNAL RECEIVED - another controller took over");
      log::Printf("   Kick payload: {}", EncodeJSON(row.Payload).value_or("null"));
      // The ID read before the fetch is passed on, since the host may have changed sessions
      // meanwhile.
      host_.OnKicked(current);
      return;  // from now on takeovers are found by the discovery loop's check alone
    }
  }
}

}  // namespace dravonik::session

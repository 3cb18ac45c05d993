#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "session/records.h"
#include "session/signaling.h"

// Discovery: polls the backend every 2 seconds for connection requests from both sources, takes each session at most
// once, and watches the current session for a takeover by another controller (a "kick" row, looked for once a second
// by a listener of its own, and the backend's verdict, asked on every cycle).
namespace dravonik::session {

// What discovery needs from the side that serves connections.
class DiscoveryHost {
 public:
  struct Current {
    std::string sessionID;       // "" when no session is being served
    bool hasConnection = false;  // a peer connection exists
    bool connected = false;      // and it is in the connected state
  };

  virtual Current CurrentSession() const = 0;
  // A new request, taken once; the host sets it up on its own time, never on the caller's thread.
  virtual void OnOffer(Session session, OfferSource source) = 0;
  // The session `sessionID` was taken over: the host ends it when it is still the one being served.
  virtual void OnKicked(const std::string& sessionID) = 0;

  virtual ~DiscoveryHost() = default;
};

class Discovery {
 public:
  Discovery(const Signaling& signaling, DiscoveryHost& host, std::string backendURL,
            std::chrono::milliseconds period = std::chrono::seconds(2));
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;
  ~Discovery() { Stop(); }

  // ListenForSessions: the polling loop, with the kick listener beside it. Returns after Stop, once the listener has
  // ended too.
  void Run();
  void Stop();

 private:
  void cycle();
  // A dashboard offer that can never be answered, reported when it is taken.
  static void reportRefusal(const std::string& sessionID, const OfferRefusal& refusal);
  void listenForKickSignals();
  // Sleeps up to `duration`; false once stopped.
  bool sleepFor(std::chrono::milliseconds duration);

  const Signaling& signaling_;
  DiscoveryHost& host_;
  const std::string backendURL_;
  const std::chrono::milliseconds period_;

  // The loop's own memory: the sessions handed on so far (never forgotten), consecutive controller-source failures.
  std::set<std::string> taken_;
  int errorCount_ = 0;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
};

}  // namespace dravonik::session

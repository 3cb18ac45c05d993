#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth/token_provider.h"
#include "backend/request.h"
#include "base/error.h"
#include "base/periodic_task.h"
#include "base/serial_queue.h"
#include "config/config.h"
#include "desktop/input_desktop.h"
#include "device/device.h"
#include "encoder/manager.h"
#include "platform/input_injector.h"
#include "rtc/rtc.h"
#include "session/clipboard_sync.h"
#include "session/connection.h"
#include "session/discovery.h"
#include "session/signaling.h"
#include "session/streaming.h"
#include "stream/cpu_monitor.h"
#include "stream/video_encoding.h"

// The session manager: the process-wide parts of serving controllers (the input desktop with its capturer and input
// controllers, the video encoder, the load monitor, the streaming loop's memory, the local clipboard, signalling and
// discovery) and the one current connection, which each accepted offer replaces.
//
// Threads: discovery runs on the caller of ListenForSessions; everything that makes, replaces or ends a connection
// runs on the Manager's own lifecycle thread, one step after the other, so a connection is set up whole before the
// next offer replaces it, and its end (with the "ended" status request) never runs on a WebRTC thread.
namespace dravonik::session {

// The parts a Manager is built from. Empty ones are the system's; tests give their own.
struct Facilities {
  std::function<Result<std::shared_ptr<rtc::PeerConnection>>(std::vector<rtc::IceServer>)> newPeerConnection;
  std::function<Result<std::shared_ptr<rtc::VideoTrack>>()> newVideoTrack;
  std::function<std::unique_ptr<encoder::Manager>()> newVideoEncoder;
  LocalClipboard::Factory newClipboard;
  desktop::InputDesktop::CapturerFactory newCapturer;
  backend::Transport transport;  // HTTP to the backend
  std::chrono::milliseconds pollPeriod{2000};
  std::optional<std::chrono::milliseconds> setupLimit;  // default: the build's setting
  std::chrono::milliseconds endRetryPeriod{10000};      // how often session ends that failed are written again
};

class Manager : private DiscoveryHost {
 public:
  // Backend requests carry the current access token of `tokens`, which outlives the Manager.
  Manager(const config::Config& config, const device::Device& device, platform::InputInjector& injector,
          const auth::TokenProvider& tokens, Facilities facilities = {});
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  // Ends the current connection (its session marked "ended"), then stops every task and joins every thread.
  ~Manager();

  // Finds the input desktop, makes the capturer and the input controllers, initialises the video encoder for the
  // screen's size, and starts the load monitor, the desktop watcher and the task that writes session ends that failed
  // again, logging each step.
  void Start();

  // Polls for connection requests until Stop.
  void ListenForSessions();
  // Ends ListenForSessions soon.
  void Stop();

  // The session being served, "" when none.
  std::string CurrentSessionID() const;

 private:
  Current CurrentSession() const override;
  void OnOffer(Session session, OfferSource source) override;
  void OnKicked(const std::string& sessionID) override;

  // On the lifecycle thread.
  void handleSession(const Session& session);
  void handleWebSession(const Session& session);
  std::shared_ptr<Connection> createConnection(const std::string& sessionID, OfferSource source);
  void onConnectionEvent(const std::weak_ptr<Connection>& connection, const ConnectionEvent& event);
  void cleanupConnection(const std::string& reason);

  // Queues a step for the lifecycle thread; steps queued once the Manager is closing are dropped.
  void post(std::function<void()> step);

  const config::Config cfg_;
  Signaling signaling_;
  EndedSessions ended_;
  desktop::InputDesktop desktop_;
  stream::VideoEncoding video_;
  stream::CPUMonitor cpuMonitor_;
  StreamMemory stream_;
  LocalClipboard clipboard_;
  ConnectionContext context_;
  Discovery discovery_;
  const std::chrono::milliseconds endRetryPeriod_;
  PeriodicTask endRetry_;

  mutable std::mutex mutex_;  // the two below
  // Written on the lifecycle thread only; read by discovery.
  std::shared_ptr<Connection> current_;
  bool closing_ = false;
  // Declared last, so that it drains and joins first.
  std::optional<SerialQueue> lifecycle_;
};

// The ICE servers of the build's settings (empty hosts are left out).
std::vector<rtc::IceServer> IceServers();

// Makes the Manager of a registered device: prepares the WebRTC stack, then Start. "failed to ..." when the stack
// cannot be prepared.
Result<std::unique_ptr<Manager>> New(const config::Config& config, const device::Device& device,
                                     platform::InputInjector& injector, const auth::TokenProvider& tokens);

}  // namespace dravonik::session

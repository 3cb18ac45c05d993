#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/deadline.h"
#include "base/error.h"
#include "desktop/input_desktop.h"
#include "files/handler.h"
#include "rtc/rtc.h"
#include "session/candidates.h"
#include "session/channels.h"
#include "session/clipboard_sync.h"
#include "session/control.h"
#include "session/signaling.h"
#include "session/streaming.h"
#include "stream/cpu_monitor.h"
#include "stream/video_encoding.h"
#include "stream/video_track.h"

namespace dravonik::session {

// The process-wide parts every connection works with; the Manager owns them and outlives its connections.
struct ConnectionContext {
  const Signaling& signaling;
  EndedSessions& ended;  // where a connection's end is written
  desktop::InputDesktop& desktop;
  StreamMemory& stream;
  stream::VideoEncoding& video;  // the H.264 encoder
  stream::CPUMonitor& cpu;
  LocalClipboard& clipboard;
  std::function<Result<std::shared_ptr<rtc::PeerConnection>>(std::vector<rtc::IceServer>)> newPeerConnection;
  std::function<Result<std::shared_ptr<rtc::VideoTrack>>()> newVideoTrack;
  // From the connection's creation to "connected"; a connection that takes longer is given up.
  std::chrono::milliseconds setupLimit{30000};
};

// What a connection reports to its owner. Reports come from the WebRTC thread (or the set-up deadline's) and the
// owner acts on them on its own thread.
struct ConnectionEvent {
  enum class Kind {
    Connected,  // the peer connection is up: time to hide the pointer and stream
    Ended,      // the connection is over (disconnected, failed, closed, or its set-up took too long)
  };
  Kind kind = Kind::Ended;
  std::string reason;  // Ended: the clean-up's reason
};

// One controller connection: its peer connection and data channels, the control dispatch, the clipboard sync, the
// streaming run, its ICE candidates and the pointer hidden while it lasts. Made when an offer is accepted, ended
// whole by End (the clean-up), which joins every thread the connection started. Nothing of it outlives it.
//
// Threads: the WebRTC callbacks only queue reports and serve messages; the owner calls the other operations from
// one thread of its own, never from a WebRTC callback.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Report = std::function<void(std::weak_ptr<Connection>, ConnectionEvent)>;

  // CreatePeerConnection: the peer connection with the H.264 track and every callback; "failed to create peer
  // connection: ..." when the WebRTC stack refuses.
  static Result<std::shared_ptr<Connection>> Create(ConnectionContext& context, std::string sessionID,
                                                    OfferSource source, const std::vector<rtc::IceServer>& iceServers,
                                                    Report report);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  const std::string& SessionID() const { return sessionID_; }
  rtc::PeerConnectionState State() const { return state_; }

  // handleOfferDirect: applies the controller's offer and stores the answer in its "webrtc_sessions" row.
  void AnswerController(const std::string& offerSDP);
  // Applies the dashboard's offer, stores the answer as a signalling row and starts the candidate exchange.
  void AnswerDashboard(const std::string& offerSDP);

  // The connection is up: the local pointer hides and the streaming run starts.
  void OnConnected();
  // cleanupConnection: stops streaming, marks the session "ended", closes the default data channel and the peer
  // connection, and waits for everything the connection started. Later calls do nothing.
  void End(const std::string& reason);

 private:
  struct Token {};

 public:
  Connection(Token, ConnectionContext& context, std::string sessionID, OfferSource source,
             std::shared_ptr<rtc::PeerConnection> peer);

 private:
  void installCallbacks(Report report);
  void onConnectionState(rtc::PeerConnectionState state);
  void onDataChannel(const ChannelPtr& channel);
  void setupDataChannelHandlers(const ChannelPtr& channel);
  void setupControlChannelHandlers(const ChannelPtr& channel);
  void setupFileChannelHandlers(const ChannelPtr& channel);
  // Applies an offer and sets the answer as local description; the failures are logged.
  Result<rtc::SessionDescription> answerOffer(const std::string& offerSDP);
  // Stops and joins what the connection started, then lets go of the peer connection (no callback runs after).
  void teardown();

  ConnectionContext& context_;
  const std::string sessionID_;
  const OfferSource source_;  // where the session lives, and so where its end is written
  std::atomic<rtc::PeerConnectionState> state_{rtc::PeerConnectionState::New};
  Report report_;
  bool ended_ = false;
  bool pointerHidden_ = false;
  std::unique_ptr<stream::Track> videoTrack_;  // none when the stack could not make or add it
  Channels channels_;
  ClipboardSync clipboard_;
  StreamRun stream_;
  files::Handler files_;  // stopped by teardown: its worker joined, uploads still open closed and removed
  ControlDispatch control_;
  Deadline setupDeadline_;
  // Let go of by teardown, after which no callback of the connection runs any more.
  std::shared_ptr<rtc::PeerConnection> peer_;
  CandidateExchange candidates_;
};

}  // namespace dravonik::session

#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "backend/request.h"
#include "base/error.h"
#include "base/json.h"
#include "base/serial_queue.h"
#include "clipboard/monitor.h"
#include "clipboard/receiver.h"
#include "config/config.h"
#include "desktop/desktop.h"
#include "device/device.h"
#include "input/keyboard.h"
#include "input/mouse.h"
#include "platform/clipboard.h"
#include "platform/input_injector.h"
#include "rtc/rtc.h"
#include "screen/capturer.h"
#include "screen/dirty_regions.h"
#include "stream/cpu_monitor.h"
#include "stream/frame_transport.h"
#include "stream/loop_rules.h"
#include "stream/stats.h"
#include "stream/stream_mode.h"

namespace dravonik::session {

// One row of "session_signaling".
struct SignalMessage {
  std::int64_t ID = 0;
  std::string SessionID;
  std::string FromSide;  // "dashboard" or "agent"
  std::string MsgType;   // "offer", "answer", "ice" or "kick"
  Json Payload;          // kept as it came; its shape depends on MsgType
};

// One connection request, handed from discovery to the offer handlers.
struct Session {
  std::string ID;
  std::string Token;
  std::string PIN;
  std::string ExpiresAt;
  std::string Offer;  // controller: the offer as JSON text {"type","sdp"}; dashboard: the bare SDP
  Json TurnConfig;
};

// The payload of a dashboard "offer" row.
struct OfferPayload {
  std::string Type;
  std::string SDP;
};

// The payload of an "ice" row.
struct ICEPayload {
  std::string Candidate;
  std::string SDPMid;
  std::optional<int> SDPMLineIndex;
  std::string UsernameFragment;
};

// Rows of "session_signaling" as the backend lists them; the error names what did not decode.
Result<std::vector<SignalMessage>> DecodeSignalMessages(std::string_view body);
Result<OfferPayload> DecodeOfferPayload(const Json& payload);
Result<ICEPayload> DecodeICEPayload(const Json& payload);

// The system facilities a Manager drives; tests hand in their own. Empty ones are the system's.
struct Facilities {
  platform::InputInjector* injector = nullptr;
  std::function<std::shared_ptr<platform::Clipboard>()> newClipboard;
};

// The session manager: the one object that owns a remote session. It serves at most one connection at a time; a new
// offer replaces whatever connection exists.
//
// Sharing: the connection fields (peer connection, channels, session ID, held-back candidates, answer flag, video
// track) sit under `mutex_`; flags and figures are atomics. Nothing calls into the WebRTC stack while holding the
// lock: closing a connection calls back into its state handler, which may clean up again.
class Manager {
 public:
  Manager(const config::Config& config, device::Device& device, Facilities facilities = {});
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  // Stops the loops and tasks, closes the connection and joins every thread.
  ~Manager();

  // Polls the backend for connection requests every 2 seconds until the Manager is stopped.
  void ListenForSessions();

  // Ends the loops (ListenForSessions returns soon after); the destructor then joins the remaining tasks.
  void Stop();

  // The discovery cycle (2 seconds); tests shorten it. Set it before ListenForSessions starts.
  void SetPollPeriod(std::chrono::milliseconds period) { pollPeriod_ = period; }

  // Ends the current connection; the reason shows in the log.
  void cleanupConnection(const std::string& reason);

  // Builds the connection for a new session, with its callbacks.
  Result<> CreatePeerConnection(const std::vector<rtc::IceServer>& iceServers);

  // Discovery.
  Result<std::vector<Session>> fetchPendingSessions();
  Result<std::vector<Session>> fetchWebDashboardSessions();
  std::pair<bool, std::string> checkSessionDevice(const std::string& sessionID);

  // Offer and answer.
  void handleSession(const Session& session);
  void handleWebSession(const Session& session);
  void handleOfferDirect(const std::string& sessionID, const std::string& offerSDP);
  void sendAnswer(const std::string& sessionID, const std::string& answerJSON);
  void sendAnswerToSignaling(const std::string& sessionID, const std::string& answerSDP);
  void updateSessionStatus(const std::string& status);

  // ICE exchange with the dashboard.
  void listenForICE(const std::string& sessionID);
  Result<std::vector<SignalMessage>> fetchSignalingMessages(const std::string& sessionID, const std::string& side);
  void handleICECandidate(const std::string& candidate, const std::string& sdpMid, std::optional<int> sdpMLineIndex);
  void sendICECandidate(const rtc::IceCandidate& candidate);

  // Kick handling.
  void listenForKickSignals();
  Result<std::vector<SignalMessage>> fetchKickSignals(const std::string& sessionID);
  bool checkIfKicked();

  // Streaming: one run per connected session, until `isStreaming` goes false or a newer run starts. `run` numbers
  // the run; a newer one waits for the older to end.
  void startScreenStreaming(std::uint64_t run);

  // Remote control.
  void handleClipboardText(const std::string& text);
  void handleClipboardImage(const std::string& content);
  void startClipboardMonitoring();
  void SetH264Mode(bool enable);
  void SetVideoBitrate(int kbps);

  // Observers for the agent and its tests.
  std::string currentSessionID() const;
  bool isStreaming() const { return isStreaming_; }
  std::optional<rtc::PeerConnectionState> connectionState() const;

 private:
  friend Result<std::unique_ptr<Manager>> New(const config::Config& config, device::Device& device);
  friend struct ManagerTestAccess;
  using Clock = std::chrono::steady_clock;
  using ChannelPtr = std::shared_ptr<rtc::DataChannel>;

  // The ICE servers of the configuration (empty hosts are left out).
  static std::vector<rtc::IceServer> iceServers();

  // The current connection (none when idle), taken under the lock; work on it happens outside.
  std::shared_ptr<rtc::PeerConnection> currentConnection() const;

  backend::Request backendRequest(std::string method, std::string path, std::chrono::milliseconds timeout) const;

  // Callbacks of one connection; `connection` tells a late callback of a replaced connection from the current one.
  void onConnectionState(const std::weak_ptr<rtc::PeerConnection>& connection, rtc::PeerConnectionState state);
  void onLocalCandidate(const rtc::IceCandidate& candidate);
  void onDataChannel(const ChannelPtr& channel);
  void setupDataChannelHandlers(const ChannelPtr& channel);
  void setupControlChannelHandlers(const ChannelPtr& channel);
  void setupFileChannelHandlers(const ChannelPtr& channel);

  // The desktop watcher: follows switches of the input desktop for the life of the Manager.
  void monitorDesktopChanges();
  void onDesktopSwitch(desktop::DesktopType type);

  // True while run `run` is the one that should stream.
  bool streamingRun(std::uint64_t run) const { return isStreaming_ && streamRun_ == run; }
  // Waits for the next tick of `timer` or a token of the input trigger (then sleeps 10 ms); false when the run ends.
  struct TickTimer;
  bool waitForTick(TickTimer& timer, std::uint64_t run);
  // Offers one token to the input trigger without waiting; a pending token absorbs it.
  void pokeInputFrameTrigger();
  std::shared_ptr<rtc::DataChannel> defaultChannel() const;

  // Control messages: the control channel's handler and the default data channel's.
  void handleControlChannelMessage(std::span<const std::uint8_t> data);
  void handleDefaultChannelMessage(std::span<const std::uint8_t> data);
  void handleControlEvent(const Json& message);
  void handleInputEvent(const Json& message);
  void sendPong(const Json& message, bool controlChannelFirst);
  // Injects one input event ("t" other than "ping"); `logErrors` names the failures in the log.
  void dispatchInputEvent(const std::string& t, const Json& message, bool logErrors);
  void switchToInputDesktopIfSession0();
  void touchLastInput();

  // A new mouse controller sized to the screen. One that replaces a controller which hid the pointer takes over the
  // hidden pointer, so the pointer is shown again when the session ends.
  void replaceMouseController(std::int64_t width, std::int64_t height);

  // Clipboard: the receiver shared by both channels, made at its first use; the default channel's variant of the
  // inbound handlers; the senders of the monitor.
  std::shared_ptr<clipboard::Receiver> clipboardReceiver();
  void applyClipboardFromDefaultChannel(const Json& message);
  void setClipboardText(const std::string& text, bool controlChannel);
  void setClipboardImage(const std::string& content, bool controlChannel);
  void sendClipboardText(const std::string& text);
  void sendClipboardImage(const std::vector<std::uint8_t>& png);
  void stopClipboardMonitoring();
  std::shared_ptr<clipboard::Monitor> currentClipboardMonitor();

  // Runs a task on a thread of its own that the Manager joins.
  void spawn(std::function<void()> task);
  // Sleeps up to `duration`; false when the Manager is stopping.
  bool sleepFor(std::chrono::milliseconds duration);

  config::Config cfg_;
  device::Device& device_;
  platform::InputInjector& injector_;
  std::function<std::shared_ptr<platform::Clipboard>()> newClipboard_;

  input::KeyboardController keyController_;
  // Replaced whole when the screen's size changes; readers take their own reference.
  std::atomic<std::shared_ptr<input::MouseController>> mouseController_;

  std::mutex clipboardMutex_;  // the two below
  std::shared_ptr<clipboard::Monitor> clipboardMonitor_;
  std::shared_ptr<clipboard::Receiver> clipboardReceiver_;
  std::chrono::milliseconds pollPeriod_{2000};

  mutable std::mutex mutex_;  // the connection fields below
  std::shared_ptr<rtc::PeerConnection> peerConnection_;
  ChannelPtr dataChannel_;
  ChannelPtr controlChannel_;
  ChannelPtr videoChannel_;
  ChannelPtr fileChannel_;
  std::shared_ptr<rtc::VideoTrack> videoTrack_;
  std::string sessionID_;
  std::vector<rtc::IceCandidate> pendingCandidates_;
  bool answerSent_ = false;

  // Offer handlers run as tasks of their own; their set-ups take turns, so each accepted request is set up whole
  // before the next one replaces it.
  std::mutex setupMutex_;

  std::atomic<bool> isStreaming_{false};
  std::atomic<bool> useH264_{false};
  std::atomic<Clock::rep> lastInputTime_{0};
  // Which desktop receives input; the desktop watcher keeps them current.
  std::atomic<bool> isSession0_{false};
  std::atomic<desktop::DesktopType> currentDesktop_{desktop::DesktopType::Unknown};

  // The screen source; replaced by the streaming loop when it had to be created late.
  std::atomic<std::shared_ptr<screen::Capturer>> screenCapturer_;
  stream::CPUMonitor cpuMonitor_;
  stream::StreamLimits streamLimits_;
  stream::ConnectionStats connectionStats_;  // lossPct, lastPacketsSent, lastRTT

  // The streaming thread's own state; it outlives a run. Runs never overlap (streamRunMutex_).
  std::mutex streamRunMutex_;
  std::atomic<std::uint64_t> streamRun_{0};
  std::unique_ptr<screen::DirtyRegionDetector> dirtyDetector_;
  stream::ModeState modeState_;
  stream::AveragingWindows averages_;
  stream::SendRate sendRate_;
  stream::FrameTransport frameTransport_;

  // inputFrameTrigger: at most one pending token; writers never wait for the loop.
  std::mutex triggerMutex_;
  std::condition_variable triggerSignal_;
  bool inputToken_ = false;

  // Threads: the discovery loop, the kick listener, one per offer handler and candidate poller.
  std::mutex tasksMutex_;
  std::condition_variable stopSignal_;
  bool stopping_ = false;
  // Local candidates are posted one after the other, off the WebRTC stack's threads, in gathering order.
  SerialQueue candidatePosts_;

  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Task> tasks_;
};

// Creates the Manager for a registered device.
Result<std::unique_ptr<Manager>> New(const config::Config& config, device::Device& device);

}  // namespace dravonik::session

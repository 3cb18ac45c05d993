#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// The agent's WebRTC interface: one peer connection per session that answers the controller's offer, the data
// channels the controller opens, one outgoing H.264 track and a statistics report. The implementation (Linux:
// GStreamer's webrtcbin) stays behind this header.
//
// Threading contract
// - Every callback of a connection, of its data channels and of its video track runs on the module's one event
//   thread, one callback at a time and in the order the events happened. The stack's own threads only queue events,
//   so nothing here runs on them; a callback may therefore block briefly and may call any operation of this module
//   (Close, GetStats, Send, destroying the last handle...) without deadlocking. A slow callback delays every later
//   event of every connection.
// - No callback runs while the module holds one of its own locks.
// - Close() may be called from any thread, also inside a callback, and any number of times. After the first call the
//   connection reports Closed exactly once (earlier Disconnected or Failed are reported as they happen) and every data
//   channel that was not closed yet reports its close; the stack is then torn down in the background.
// - Once the last handle of a PeerConnection is gone, none of its callbacks (nor those of its channels and track)
//   runs any more; a callback that is running on another thread at that moment is waited for. Dropping the last
//   handle closes the connection without reporting Closed.
// - Setters of callbacks may be called at any time from any thread; a callback set later sees only later events,
//   except for the rules of DataChannel::OnOpen and DataChannel::OnClose below.
// - The other operations are safe to call from any thread at the same time.
namespace dravonik::rtc {

// Prepares the WebRTC stack once per process: loads it, checks that every part of it is installed, and makes the
// DTLS certificate that all connections share (which takes up to half a second, so it is done at start-up and not on
// the first offer). Calls after the first return the first call's result. Every other operation of this module
// calls it when it was not called yet.
Result<> Initialize();

struct IceServer {
  std::vector<std::string> urls;  // "stun:host:port", "turn:host:port?transport=tcp", "turns:host:port"
  std::string username;
  std::string credential;
};

enum class PeerConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };
enum class IceConnectionState { New, Checking, Connected, Completed, Failed, Disconnected, Closed };
enum class DataChannelState { Connecting, Open, Closing, Closed };

// Lower-case names as the WebRTC standard spells them: "new", "connecting", "connected", "checking", "open"...
std::string_view ToString(PeerConnectionState state);
std::string_view ToString(IceConnectionState state);
std::string_view ToString(DataChannelState state);

struct SessionDescription {
  std::string type;  // "offer" or "answer"
  std::string sdp;
};

struct IceCandidate {
  std::string candidate;  // "candidate:1 1 UDP 2015363327 192.0.2.7 51203 typ host"
  std::optional<std::string> sdpMid;
  std::optional<int> sdpMLineIndex;

  // "host", "srflx", "prflx" or "relay"; "" when the text names no type.
  std::string type() const;
};

struct DataChannelStats {
  std::string label;
  DataChannelState state = DataChannelState::Connecting;
  std::uint64_t messagesSent = 0;  // messages accepted by Send and SendText
  std::uint64_t bytesSent = 0;     // their payload bytes
};

struct StatsReport {
  // One entry per data channel the connection has had, in the order they arrived.
  std::vector<DataChannelStats> dataChannels;
  // Round-trip time of the selected candidate pair, or else the latest one from the receiver's RTCP reports, or else
  // the time the peer takes to answer what was sent (median of the recent waits for its next packet). The stack
  // (webrtcbin 1.22) gives none for the pair; the last is there once something was sent and answered.
  std::optional<double> roundTripTimeSeconds;
};

// A data channel that the remote peer opened. Handles are shared; the channel ends with its connection.
class DataChannel {
 public:
  virtual ~DataChannel() = default;

  virtual std::string Label() const = 0;
  virtual DataChannelState State() const = 0;

  // Queues one binary (Send) or text (SendText) message; never blocks. Fails when the channel is not open or the
  // message is larger than the peer accepts (64 KiB).
  virtual Result<> Send(std::span<const std::uint8_t> data) = 0;
  virtual Result<> SendText(std::string_view text) = 0;

  // Bytes queued and not yet handed to the network.
  virtual std::uint64_t BufferedAmount() const = 0;
  virtual void SetBufferedAmountLowThreshold(std::uint64_t bytes) = 0;
  // Runs when the buffered amount falls to the threshold or below it.
  virtual void OnBufferedAmountLow(std::function<void()> callback) = 0;

  // Starts closing the channel; OnClose follows.
  virtual void Close() = 0;

  // Messages and bytes accepted by Send and SendText so far.
  virtual std::uint64_t MessagesSent() const = 0;
  virtual std::uint64_t BytesSent() const = 0;

  // OnOpen and OnClose run once each. A callback set when the event has already happened still runs, once, on the
  // event thread right after the setter returns; channels usually arrive already open, so OnOpen set inside
  // OnDataChannel runs just after that callback.
  virtual void OnOpen(std::function<void()> callback) = 0;
  virtual void OnClose(std::function<void()> callback) = 0;
  // Each received message; isText tells a text message from a binary one. Messages that arrive before the callback
  // is set are dropped: set it inside OnDataChannel to see them all.
  virtual void OnMessage(std::function<void(std::span<const std::uint8_t> data, bool isText)> callback) = 0;
};

// True for a channel that exists and is open.
inline bool IsOpen(const std::shared_ptr<DataChannel>& channel) {
  return channel != nullptr && channel->State() == DataChannelState::Open;
}

// The outgoing H.264 track: Annex-B access units in, RTP (packetization mode 1) out. Created with CreateVideoTrack
// and added to one connection before its remote description.
class VideoTrack {
 public:
  virtual ~VideoTrack() = default;

  // Queues one access unit (Annex-B, start codes included). Time stamps advance by each sample's duration and never
  // fall behind the clock, so a pause in writing shows as a pause to the receiver. Fails before the track is added and
  // after its connection closed. Samples written before the connection is up may be lost (the stack holds at most
  // 8 MiB, oldest dropped): start with a key frame once connected.
  virtual Result<> WriteSample(std::span<const std::uint8_t> annexB, std::chrono::nanoseconds duration) = 0;

  // Runs when the receiver asks for a key frame (RTCP PLI or FIR).
  virtual void OnKeyFrameRequest(std::function<void()> callback) = 0;
};

Result<std::shared_ptr<VideoTrack>> CreateVideoTrack();

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  // STUN and TURN servers as the caller lists them. Only the first STUN URL is used (the stack takes one); a URL
  // with an empty host names no server and is skipped.
  static Result<std::shared_ptr<PeerConnection>> Create(std::vector<IceServer> iceServers);

  // Adds the video track that the answer offers the peer (send only, one H.264 codec). Once, and before the remote
  // description.
  virtual Result<> AddTrack(std::shared_ptr<VideoTrack> track) = 0;

  // Applies the peer's offer (type "offer"; the agent only answers). The H.264 codec of the answer takes the
  // offer's payload type for the codec that fits best (packetization mode 1, constrained baseline 42e01f preferred).
  virtual Result<> SetRemoteDescription(SessionDescription offer) = 0;
  virtual Result<SessionDescription> CreateAnswer() = 0;
  // Starts candidate gathering; local candidates follow through OnIceCandidate.
  virtual Result<> SetLocalDescription(SessionDescription answer) = 0;
  virtual std::optional<SessionDescription> LocalDescription() const = 0;

  // A remote candidate, also before the remote description. The m-line index is taken from sdpMid when it is
  // missing (then after the remote description). An empty candidate (end of candidates) is accepted and ignored.
  virtual Result<> AddIceCandidate(IceCandidate candidate) = 0;

  // Local candidates, with sdpMid from the local description's m-line.
  virtual void OnIceCandidate(std::function<void(const IceCandidate&)> callback) = 0;
  virtual void OnConnectionStateChange(std::function<void(PeerConnectionState)> callback) = 0;
  virtual void OnIceConnectionStateChange(std::function<void(IceConnectionState)> callback) = 0;
  virtual void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback) = 0;

  virtual Result<StatsReport> GetStats() = 0;

  // See the threading contract above.
  virtual void Close() = 0;
  virtual PeerConnectionState ConnectionState() const = 0;
  virtual IceConnectionState IceState() const = 0;
};

// How a connection notices that its peer is gone (the stack on its own notices it late or not at all):
// - the peer ends the connection (SCTP association aborted or shut down, or the DTLS close alert of a peer that leaves
//   before its data channels are up): Disconnected at once;
// - something was sent (a data-channel message or a video sample) and nothing at all has come back from the peer
//   for kPeerResponseLimit since: Failed. A live peer acknowledges data-channel messages within a round trip and sends
//   RTCP receiver reports about every second while it receives video; a peer that is only quiet while nothing is
//   sent to it is never taken for a lost one;
// - ICE keepalives that need an answer: Failed when they go unanswered, also when nothing is being sent, but late
//   (the stack's keepalive period is fixed; about 45 s after the peer went).
// A still screen still sends a frame every 5 s, so a vanished peer is noticed within 5 s + this limit.
inline constexpr std::chrono::milliseconds kPeerResponseLimit{3000};

}  // namespace dravonik::rtc

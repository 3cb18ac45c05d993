#pragma once

// The classes of the webrtcbin implementation behind the public interfaces. The connection's parts live in their own
// files: peer_connection.cpp (the connection), liveness.cpp (noticing a silent peer), promise_wait.cpp, stats.cpp and
// initialize.cpp (the process's start).
#include <gst/gst.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "base/shared_mutex.h"
#include "rtc/gst/hook.h"
#include "rtc/gst/liveness.h"
#include "rtc/gst/promise_wait.h"
#include "rtc/gst/receive_backlog.h"
#include "rtc/gst/sdp_text.h"
#include "rtc/rtc.h"

namespace dravonik::rtc::gst {

class DataChannelImpl;
class VideoTrackImpl;

// The state of one connection, shared by the public handle, the event thread's tasks and GStreamer's callbacks.
class Core : public std::enable_shared_from_this<Core> {
 public:
  Core();
  ~Core();

  Result<> Build(const StackIceServers& servers);

  Result<> AddTrack(std::shared_ptr<VideoTrack> track);
  Result<> SetRemoteDescription(const SessionDescription& offer);
  Result<SessionDescription> CreateAnswer();
  Result<> SetLocalDescription(const SessionDescription& answer);
  std::optional<SessionDescription> LocalDescription() const;
  Result<> AddIceCandidate(IceCandidate candidate);
  Result<StatsReport> GetStats();

  void SetOnIceCandidate(std::function<void(const IceCandidate&)> callback);
  void SetOnConnectionState(std::function<void(PeerConnectionState)> callback);
  void SetOnIceConnectionState(std::function<void(IceConnectionState)> callback);
  void SetOnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback);

  // report: whether Closed is reported (false when the last handle is gone).
  void Close(bool report);
  // The last handle is gone: no callback runs from now on (one running on another thread is waited for).
  void Detach();
  PeerConnectionState ConnectionState() const;
  IceConnectionState IceState() const;

  // Event thread only: runs a user callback unless the handle is gone.
  void Deliver(const std::function<void()>& callback);
  void Post(std::function<void()> task);

  // From GStreamer's threads.
  void OnNativeConnectionState();
  void OnNativeIceState();
  void OnLocalCandidate(guint mline, const gchar* candidate);
  void OnNewDataChannel(GstWebRTCDataChannel* channel);
  void OnElementAdded(GstElement* element);
  void OnDecoderPadAdded(GstPad* pad);
  ReceiveBacklog& Backlog() { return backlog_; }
  void OnPeerClosedTransport();
  void OnPacketReceived();
  void OnPipelineError(const std::string& source, const std::string& text);
  void OnKeyFrameRequest();

  // What a GStreamer handler about `target` gets as its data.
  HookData* NewHookData(void* target);
  // Connects a signal handler that reaches `target` through the hook.
  gulong Connect(gpointer instance, const char* signal, GCallback callback, void* target);

 private:
  void ReportState(PeerConnectionState state, bool fromStack);
  void ReportIceState(IceConnectionState state, bool fromStack);
  // Checks after a while whether the peer still answers, and so on until the connection ends.
  void ScheduleSilenceCheck();
  void CheckSilence();
  void Teardown();

  mutable std::mutex mutex_;
  std::condition_variable idle_;  // dispatching_ went false
  PeerConnectionState state_ = PeerConnectionState::New;
  IceConnectionState iceState_ = IceConnectionState::New;
  bool ended_ = false;  // Disconnected or Failed was reported; only Closed follows
  bool closing_ = false;
  bool detached_ = false;
  bool dispatching_ = false;
  bool remoteSet_ = false;
  bool watching_ = false;  // the silence check is scheduled
  std::function<void(const IceCandidate&)> onIceCandidate_;
  std::function<void(PeerConnectionState)> onState_;
  std::function<void(IceConnectionState)> onIceState_;
  std::function<void(std::shared_ptr<DataChannel>)> onDataChannel_;
  std::vector<std::string> localMids_;
  std::vector<std::string> remoteMids_;
  std::vector<IceCandidate> waitingForMids_;  // candidates with only a media id, before the remote description
  std::vector<std::shared_ptr<DataChannelImpl>> channels_;
  std::shared_ptr<VideoTrackImpl> track_;
  GstWebRTCRTPTransceiver* transceiver_ = nullptr;
  std::optional<H264Codec> codec_;  // the answer's, once the offer is applied
  PromiseWaits waits_;
  std::vector<std::pair<GstPad*, gulong>> probes_;

  std::shared_ptr<Hook> hook_;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  std::shared_ptr<Liveness> liveness_ = std::make_shared<Liveness>();
  std::atomic<bool> receiving_{false};  // a receive probe is in place
  ReceiveBacklog backlog_;
};

class DataChannelImpl : public DataChannel {
 public:
  DataChannelImpl(std::weak_ptr<Core> core, GstWebRTCDataChannel* channel, std::shared_ptr<Liveness> liveness);
  ~DataChannelImpl() override;

  std::string Label() const override { return label_; }
  DataChannelState State() const override;
  Result<> Send(std::span<const std::uint8_t> data) override;
  Result<> SendText(std::string_view text) override;
  std::uint64_t BufferedAmount() const override;
  void SetBufferedAmountLowThreshold(std::uint64_t bytes) override;
  void OnBufferedAmountLow(std::function<void()> callback) override;
  void Close() override;
  std::uint64_t MessagesSent() const override { return messagesSent_; }
  std::uint64_t BytesSent() const override { return bytesSent_; }
  void OnOpen(std::function<void()> callback) override;
  void OnClose(std::function<void()> callback) override;
  void OnMessage(std::function<void(std::span<const std::uint8_t>, bool)> callback) override;

  // Called by Core.
  void Attach(Core& core);  // connects the channel's signals
  // Tear-down: disconnects them and lets the stack's channel go; a call into it on another thread is waited for.
  void Detach();
  void SetState(DataChannelState state);
  void Received(std::vector<std::uint8_t> data, bool isText);
  void BufferedAmountLow();
  DataChannelStats Stats() const;
  int Stream() const { return stream_; }  // the SCTP stream; -1 when not known

 private:
  void FireOpen();
  void FireClose();

  std::weak_ptr<Core> core_;
  std::shared_ptr<Liveness> liveness_;
  // The stack's channel until tear-down. Calls into it hold the shared lock, so that tear-down (exclusive) never lets
  // it go under one of them: it refers to its webrtcbin without holding it.
  mutable SharedMutex stackMutex_;
  GstWebRTCDataChannel* channel_;
  std::string label_;
  int stream_ = -1;
  mutable std::mutex mutex_;
  DataChannelState state_ = DataChannelState::Connecting;
  bool opened_ = false;  // has been open
  bool openFired_ = false;
  bool closeFired_ = false;
  std::function<void()> onOpen_;
  std::function<void()> onClose_;
  std::function<void()> onLow_;
  std::function<void(std::span<const std::uint8_t>, bool)> onMessage_;
  // Received messages still queued for the event thread. A peer that sends faster than the message callback takes
  // them loses what goes past a bound, instead of growing the queue (and the agent's memory) without end.
  std::size_t waitingMessages_ = 0;
  std::size_t waitingBytes_ = 0;
  std::uint64_t dropped_ = 0;
  std::atomic<std::uint64_t> messagesSent_{0};
  std::atomic<std::uint64_t> bytesSent_{0};
};

class VideoTrackImpl : public VideoTrack {
 public:
  VideoTrackImpl(GstElement* source, GstElement* payloader);
  ~VideoTrackImpl() override;

  Result<> WriteSample(std::span<const std::uint8_t> annexB, std::chrono::nanoseconds duration) override;
  void OnKeyFrameRequest(std::function<void()> callback) override;

  // Called by Core.
  bool Attach(std::shared_ptr<Liveness> liveness);  // false when it already belongs to a connection
  void Closed();
  GstElement* source() const { return source_; }
  GstElement* payloader() const { return payloader_; }
  std::function<void()> keyFrameCallback() const;

 private:
  GstElement* source_;
  GstElement* payloader_;
  mutable std::mutex mutex_;
  bool attached_ = false;
  bool closed_ = false;
  std::shared_ptr<Liveness> liveness_;
  GstClockTime nextTimestamp_ = GST_CLOCK_TIME_NONE;
  std::function<void()> onKeyFrame_;
};

}  // namespace dravonik::rtc::gst

/*
 * One controller connection is built, answered, run and taken down here. Create makes the peer
 * connection and its optional video track, then installs the callbacks; an Answer method applies
 * the offer, and the channels the peer opens are sorted by label and wired to the control,
 * clipboard and file handlers. State changes and the set-up deadline do not act themselves but
 * report to the owner, which calls OnConnected or End from its own thread. End and the destructor
 * share teardown, whose order keeps callbacks from reaching parts already stopped for good.
 */
#include "session/connection.h"

#include "base/log.h"

namespace dravonik::session {

Result<std::shared_ptr<Connection>> Connection::Create(ConnectionContext& context, std::string sessionID,
                                                       OfferSource source,
                                                       const std::vector<rtc::IceServer>& iceServers, Report report) {
  auto created = context.newPeerConnection(iceServers);
  // Without a peer connection there is nothing to keep, so this is the one failure Create returns;
  // a missing video track is logged and the connection goes on without it.
  if (!created) return Wrap(created.error(), "failed to create peer connection");
  auto connection = std::make_shared<Connection>(Token{}, context, std::move(sessionID), source, std::move(*created));

  if (auto track = context.newVideoTrack(); !track) {
    log::Printf("⚠️ Failed to create video track: {}", track.error());
  } else if (auto added = connection->peer_->AddTrack(*track); !added) {
    log::Printf("⚠️ Failed to add video track: {}", added.error());
  } else {
    log::Print("🎬 Video track added (H.264 ready, mode switch without renegotiation)");
    // The peer's picture-loss and full-intra requests: the next H.264 frame is a key frame.
    stream::VideoEncoding& video = context.video;
    (*track)->OnKeyFrameRequest([&video] { video.RequestKeyFrame(); });
    connection->videoTrack_ = std::make_unique<stream::Track>(std::move(*track));
  }
  // Comes after construction because weak_from_this yields an empty pointer until make_shared has
  // taken ownership; in the constructor, the deadline's report would carry no connection.
  connection->installCallbacks(std::move(report));
  return connection;
}

// Members are initialised in the order the header declares them, not the order listed here.
// channels_ and clipboard_ therefore come before the parts that hold references to them, and peer_
// before candidates_, which dereferences it. stream_ precedes peer_, and the video track is added
// after construction, so both are passed as lambdas that read the member when called. The peer
// passed in must not be null.
Connection::Connection(Token, ConnectionContext& context, std::string sessionID, OfferSource source,
                       std::shared_ptr<rtc::PeerConnection> peer)
    : context_(context),
      sessionID_(std::move(sessionID)),
      source_(source),
      clipboard_(context.clipboard, channels_),
      stream_({context.desktop, context.stream, context.cpu, channels_, [this] { return peer_; }, &context.video,
               [this] { return videoTrack_.get(); }}),
      files_({.fileChannel = [this] { return channels_.File(); },
              .defaultChannel = [this] { return channels_.Default(); },
              .downloadDir = files::Service::DownloadFolder(context.desktop.IsSession0())}),
      control_({context.desktop, channels_, clipboard_, context.stream, [this] { stream_.RequestFrame(); },
                [this] { return videoTrack_.get(); }, &context.video, &files_}),
      peer_(std::move(peer)),
      candidates_(context.signaling, sessionID_, *peer_) {}

Connection::~Connection() { teardown(); }

void Connection::installCallbacks(Report report) {
  report_ = std::move(report);
  // The callbacks reach this object directly: none of them runs once the peer connection is let go (teardown), and
  // the reports carry a weak reference, so a report of a connection that was replaced meanwhile finds nothing to end.
  const std::weak_ptr<Connection> self = weak_from_this();
  peer_->OnIceConnectionStateChange([](rtc::IceConnectionState state) {
    log::Printf("🧊 ICE connection state: {}", rtc::ToString(state));
    if (state == rtc::IceConnectionState::Connected) log::Print("🧊 ICE layer connected!");
  });
  peer_->OnConnectionStateChange([this](rtc::PeerConnectionState state) { onConnectionState(state); });
  peer_->OnIceCandidate([this](const rtc::IceCandidate& candidate) { candidates_.OnLocalCandidate(candidate); });
  peer_->OnDataChannel([this](const ChannelPtr& channel) { onDataChannel(channel); });

  // The limit runs from creation, so it also covers an offer that could not be answered. With the
  // default of 30000 ms the message reads "within 30 s".
  setupDeadline_.Start(context_.setupLimit, [this, self] {
    log::Printf("❌ Connection not established within {:g} s (state: {}) - giving up",
                std::chrono::duration<double>(context_.setupLimit).count(), rtc::ToString(state_.load()));
    report_(self, {ConnectionEvent::Kind::Ended, "Connection setup timed out"});
  });
}

void Connection::onConnectionState(rtc::PeerConnectionState state) {
  // Stored before reporting, so that an owner acting on the report reads the new state; it is
  // atomic because State() may be called from another thread.
  state_ = state;
  log::Printf("🔄 Connection state changed: {}", rtc::ToString(state));
  const auto self = weak_from_this();
  switch (state) {
    case rtc::PeerConnectionState::Connected:
      log::Print("✅ WebRTC CONNECTED! Starting screen streaming...");
      // Disarmed before the report, so that a connection that came up in time is not also reported
      // as timed out while the owner starts streaming.
      setupDeadline_.Disarm();
      report_(self, {ConnectionEvent::Kind::Connected, ""});
      break;
    // WebRTC lets a disconnected peer recover, but here it ends the connection just as Failed and
    // Closed do. Several of these may arrive for one connection; End acts on the first and returns
    // at once for the rest.
    case rtc::PeerConnectionState::Disconnected:
      log::Print("⚠️  WebRTC DISCONNECTED");
      report_(self, {ConnectionEvent::Kind::Ended, "Disconnected"});
      break;
    case rtc::PeerConnectionState::Failed:
      log::Print("❌ WebRTC CONNECTION FAILED");
      report_(self, {ConnectionEvent::Kind::Ended, "Failed"});
      break;
    case rtc::PeerConnectionState::Closed:
      log::Print("🔒 WebRTC CONNECTION CLOSED");
      report_(self, {ConnectionEvent::Kind::Ended, "Closed"});
      break;
    // New and Connecting need no action, and the set-up deadline keeps running through them.
    default:
      break;
  }
}

void Connection::onDataChannel(const ChannelPtr& channel) {
  const std::string label = channel->Label();
  log::Printf("📡 Data channel opened: {}", label);
  // Labels are compared exactly, so "Video" with a capital would become the default data channel.
  // In each branch the channel is stored before its handlers are installed, so a handler that
  // looks it up in channels_ finds it.
  if (label == "video") {
    log::Print("🎬 Video channel ready (unreliable, low-latency)");
    channels_.SetVideo(channel);
    channel->OnOpen([] { log::Print("✅ VIDEO CHANNEL OPEN - Using unreliable channel for frames"); });
  } else if (label == "control") {
    log::Print("🎮 Control channel ready (low-latency input)");
    const bool alsoDefault = channels_.SetControl(channel);
    setupControlChannelHandlers(channel);
    if (alsoDefault) log::Print("📺 Using control channel for frame streaming");
  } else if (label == "file") {
    log::Print("📁 File channel ready (reliable, ordered)");
    channels_.SetFile(channel);
    setupFileChannelHandlers(channel);
  } else {
    channels_.SetDefault(channel);
    setupDataChannelHandlers(channel);
  }
}

void Connection::setupDataChannelHandlers(const ChannelPtr& channel) {
  channel->OnOpen([this] {
    log::Print("✅ DATA CHANNEL READY - Controller can now receive frames!");
    log::Print("📋 Starting clipboard monitoring...");
    clipboard_.StartMonitoring();
  });
  channel->OnClose([this] {
    log::Print("❌ DATA CHANNEL CLOSED");
    clipboard_.StopMonitoring();
  });
  channel->OnMessage([this](std::span<const std::uint8_t> data, bool) { control_.OnDefaultChannelMessage(data); });
}

void Connection::setupControlChannelHandlers(const ChannelPtr& channel) {
  channel->OnOpen([] { log::Print("🎮 CONTROL CHANNEL READY - Low-latency input enabled!"); });
  channel->OnClose([] { log::Print("🎮 Control channel closed"); });
  channel->OnMessage([this](std::span<const std::uint8_t> data, bool) { control_.OnControlChannelMessage(data); });
}

void Connection::setupFileChannelHandlers(const ChannelPtr& channel) {
  channel->OnOpen([] { log::Print("📁 FILE CHANNEL READY - File transfer enabled!"); });
  // The handler knows its channel before messages are let in, so a reply to the first one has
  // somewhere to go.
  files_.AttachFileChannel(channel);
  channel->OnMessage([this](std::span<const std::uint8_t> data, bool) { files_.OnFileChannelMessage(data); });
}

Result<rtc::SessionDescription> Connection::answerOffer(const std::string& offerSDP) {
  // The order is fixed by WebRTC: an answer can be created only once the remote offer is applied,
  // and then becomes the local description. On a failure the callers send nothing and leave the
  // connection in place for the owner or the set-up deadline to end.
  if (auto applied = peer_->SetRemoteDescription({"offer", offerSDP}); !applied) {
    log::Printf("Failed to set remote description: {}", applied.error());
    return std::unexpected(applied.error());
  }
  auto answer = peer_->CreateAnswer();
  if (!answer) {
    log::Printf("Failed to create answer: {}", answer.error());
    return std::unexpected(answer.error());
  }
  // Gathering starts here; the answer goes out without waiting for it.
  if (auto set = peer_->SetLocalDescription(*answer); !set) {
    log::Printf("Failed to set local description: {}", set.error());
    return std::unexpected(set.error());
  }
  return answer;
}

void Connection::AnswerController(const std::string& offerSDP) {
  auto answer = answerOffer(offerSDP);
  if (!answer) return;
  auto text = EncodeJSON(Json{{"type", "answer"}, {"sdp", answer->sdp}});
  if (!text) {
    log::Printf("Failed to marshal answer: {}", text.error());
    return;
  }
  context_.signaling.sendAnswer(sessionID_, *text);
}

void Connection::AnswerDashboard(const std::string& offerSDP) {
  auto answer = answerOffer(offerSDP);
  if (!answer) return;
  // The exchange hears of a stored answer only when storing succeeded, while polling for the
  // dashboard's candidates starts either way.
  if (context_.signaling.sendAnswerToSignaling(sessionID_, answer->sdp)) candidates_.AnswerStored();
  candidates_.StartPolling();
}

void Connection::OnConnected() {
  // A Connected report may still be waiting in the owner's queue when the connection is ended;
  // acting on it then would hide the pointer after teardown had shown it again.
  if (ended_) return;
  context_.desktop.HidePointer();
  pointerHidden_ = true;
  stream_.Start();
}

void Connection::End(const std::string& reason) {
  if (ended_) return;
  // Set before any clean-up, so a repeated call cannot write the end twice. It is a plain bool
  // because the owner calls OnConnected and End from one thread.
  ended_ = true;
  log::Printf("🧹 Cleaning up connection (reason: {})", reason);
  // Streaming is told to stop before the channel and the peer close under it; teardown then joins
  // its thread.
  stream_.Stop();
  context_.ended.MarkEnded(sessionID_, source_);
  if (const ChannelPtr channel = channels_.TakeDefault()) channel->Close();
  peer_->Close();
  teardown();
  log::Print("✅ Connection cleaned up - ready for new connections");
}

// Runs a second time when the destructor follows End, and the null peer_ and cleared
// pointerHidden_ make those steps do nothing then. The destructor alone releases everything but
// does not mark the session ended.
void Connection::teardown() {
  setupDeadline_.Cancel();
  // Streaming reads peer_ through its lambda and candidates_ was built on a reference to it, so
  // both are finished before the peer is let go.
  stream_.Join();
  files_.Stop();
  candidates_.Stop();
  // After this no callback of the connection, its channels or its track runs any more; one running now is waited for.
  peer_.reset();
  // Comes after the peer is gone, when no channel callback can start another monitor or queue more
  // content.
  clipboard_.Stop();
  if (pointerHidden_) {
    context_.desktop.ShowPointer();
    pointerHidden_ = false;
  }
}

}  // namespace dravonik::session

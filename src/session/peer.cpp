/*
 * Creates the WebRTC peer connection and routes its callbacks. State changes start streaming or
 * end the session, local candidates go to onLocalCandidate, and each data channel is stored and
 * given handlers according to its label. The shared pointers are written under mutex_, which is
 * released before cleanup or handler set-up. The callbacks capture a plain this, so the Manager
 * must outlive their last call.
 */
#include <string_view>

#include "base/log.h"
#include "session/manager.h"

namespace dravonik::session {
Result<> Manager::CreatePeerConnection(const std::vector<rtc::IceServer>& servers) {
  if (currentConnection()) {
    log::Print("🔄 Closing existing peer connection for new connection...");
    cleanupConnection("New connection requested");
  }

  auto created = rtc::PeerConnection::Create(servers);
  if (!created) return Wrap(created.error(), "failed to create peer connection");
  std::shared_ptr<rtc::PeerConnection> connection = *created;
  {
    // The reset and the new connection belong in one locked block, ahead of the OnIceCandidate
    // registration below. Candidates left from the previous connection must not go out for this
    // one, and a false answerSent_ makes onLocalCandidate buffer again.
    std::lock_guard lock(mutex_);
    pendingCandidates_.clear();
    answerSent_ = false;
    peerConnection_ = connection;
  }

  // Neither a failed track nor a failed AddTrack stops the set-up: both are logged and the
  // connection goes on without video on a track.
  if (auto track = rtc::CreateVideoTrack(); !track) {
    log::Printf("⚠️ Failed to create video track: {}", track.error());
  } else {
    {
      std::lock_guard lock(mutex_);
      videoTrack_ = *track;
    }
    if (auto added = connection->AddTrack(*track); !added) {
      log::Printf("⚠️ Failed to add video track: {}", added.error());
    } else {
      log::Print("🎬 Video track added (H.264 ready, mode switch without renegotiation)");
    }
  }

  // Weak, because the connection holds the callback: a strong pointer captured in it would be a
  // cycle that keeps the connection alive for good.
  const std::weak_ptr<rtc::PeerConnection> self = connection;
  connection->OnIceConnectionStateChange([](rtc::IceConnectionState state) {
    log::Printf("🧊 ICE connection state: {}", rtc::ToString(state));
    if (state == rtc::IceConnectionState::Connected) log::Print("🧊 ICE layer connected!");
  });
  connection->OnConnectionStateChange([this, self](rtc::PeerConnectionState state) { onConnectionState(self, state); });
  connection->OnIceCandidate([this](const rtc::IceCandidate& candidate) { onLocalCandidate(candidate); });
  connection->OnDataChannel([this](const ChannelPtr& channel) { onDataChannel(channel); });
  return {};
}

void Manager::onConnectionState(const std::weak_ptr<rtc::PeerConnection>& connection, rtc::PeerConnectionState state) {
  log::Printf("🔄 Connection state changed: {}", rtc::ToString(state));
  // A connection that was already replaced or cleaned up reports its end too; only the current one may end the
  // session, or a late report would tear down its successor.
  bool current = false;
  {
    std::lock_guard lock(mutex_);
    // The null test is needed: with no current connection and an expired weak pointer, both sides
    // would be null and compare equal, and a late report would pass as current.
    current = peerConnection_ && peerConnection_ == connection.lock();
  }
  switch (state) {
    case rtc::PeerConnectionState::Connected:
      log::Print("✅ WebRTC CONNECTED! Starting screen streaming...");
      if (current) {
        // The number is captured by value, so this loop keeps its own run even after a later
        // connection has raised streamRun_.
        const std::uint64_t run = ++streamRun_;
        isStreaming_ = true;
        mouseController_.load()->HideCursor();
        spawn([this, run] { startScreenStreaming(run); });
      }
      break;
    case rtc::PeerConnectionState::Disconnected:
      log::Print("⚠️  WebRTC DISCONNECTED");
      if (current) {
        // Undoes the HideCursor of the Connected case. Each of the three ending states does this
        // before its cleanup, so the local user gets the pointer back whichever one is reported.
        mouseController_.load()->ShowCursor();
        cleanupConnection("Disconnected");
      }
      break;
    case rtc::PeerConnectionState::Failed:
      log::Print("❌ WebRTC CONNECTION FAILED");
      if (current) {
        mouseController_.load()->ShowCursor();
        cleanupConnection("Failed");
      }
      break;
    case rtc::PeerConnectionState::Closed:
      log::Print("🔒 WebRTC CONNECTION CLOSED");
      if (current) {
        mouseController_.load()->ShowCursor();
        cleanupConnection("Closed");
      }
      break;
    default:
      break;
  }
}

void Manager::onDataChannel(const ChannelPtr& channel) {
  const std::string label = channel->Label();
  log::Printf("📡 Data channel opened: {}", label);
  if (label == "video") {
    log::Print("🎬 Video channel ready (unreliable, low-latency)");
    {
      std::lock_guard lock(mutex_);
      videoChannel_ = channel;
    }
    channel->OnOpen([] { log::Print("✅ VIDEO CHANNEL OPEN - Using unreliable channel for frames"); });
  } else if (label == "control") {
    log::Print("🎮 Control channel ready (low-latency input)");
    bool alsoDefault = false;
    {
      std::lock_guard lock(mutex_);
      controlChannel_ = channel;
      // Control stands in as the default channel only while there is none. If "control" arrives
      // first, dataChannel_ points to it until a channel with another label, such as "data",
      // replaces it in the last branch; in the reverse order it is left alone. The comma puts both
      // assignments under the if.
      if (!dataChannel_) dataChannel_ = channel, alsoDefault = true;
    }
    setupControlChannelHandlers(channel);
    if (alsoDefault) log::Print("📺 Using control channel for frame streaming");
  } else if (label == "file") {
    log::Print("📁 File channel ready (reliable, ordered)");
    {
      std::lock_guard lock(mutex_);
      fileChannel_ = channel;
    }
    setupFileChannelHandlers(channel);
  } else {
    {
      std::lock_guard lock(mutex_);
      dataChannel_ = channel;
    }
    setupDataChannelHandlers(channel);
  }
}

void Manager::setupDataChannelHandlers(const ChannelPtr& channel) {
  channel->OnOpen([this] {
    log::Print("✅ DATA CHANNEL READY - Controller can now receive frames!");
    log::Print("📋 Starting clipboard monitoring...");
    // Clipboard monitoring hangs on the default channel's opening; the control channel's open
    // handler does not start it, even when that channel stands in as dataChannel_.
    startClipboardMonitoring();
  });
  channel->OnClose([this] {
    log::Print("❌ DATA CHANNEL CLOSED");
    std::lock_guard lock(clipboardMutex_);
    // The monitor may not exist yet, as a channel can close without having opened.
    if (clipboardMonitor_) clipboardMonitor_->Stop();
  });
  channel->OnMessage([this](std::span<const std::uint8_t> data, bool) { handleDefaultChannelMessage(data); });
}

void Manager::setupControlChannelHandlers(const ChannelPtr& channel) {
  channel->OnOpen([] { log::Print("🎮 CONTROL CHANNEL READY - Low-latency input enabled!"); });
  channel->OnClose([] { log::Print("🎮 Control channel closed"); });
  // Messages on this channel go to the control handler even while it doubles as dataChannel_;
  // standing in changes where frames are sent, not how input is read.
  channel->OnMessage([this](std::span<const std::uint8_t> data, bool) { handleControlChannelMessage(data); });
}

void Manager::setupFileChannelHandlers(const ChannelPtr& channel) {
  channel->OnOpen([] { log::Print("📁 FILE CHANNEL READY - File transfer enabled!"); });
  channel->OnClose([] { log::Print("📁 File channel closed"); });
}

}  // namespace dravonik::session

// The peer connection over GStreamer's webrtcbin: one pipeline per connection (webrtcbin, plus appsrc ! rtph264pay
// for the video track). webrtcbin calls back on its own threads; those callbacks only update state and post events
// to the event loop, which runs the user's callbacks.
#include <gst/sdp/sdp.h>

#include <algorithm>

#include "base/log.h"
#include "rtc/gst/event_loop.h"
#include "rtc/gst/internal.h"

namespace dravonik::rtc::gst {
namespace {

// The text is allocated by GStreamer and has to be freed here; a null result becomes an empty
// string.
std::string SdpText(const GstWebRTCSessionDescription* description) {
  gchar* text = gst_sdp_message_as_text(description->sdp);
  std::string sdp = text ? text : "";
  g_free(text);
  return sdp;
}

std::string_view SdpTypeName(GstWebRTCSDPType type) {
  switch (type) {
    case GST_WEBRTC_SDP_TYPE_OFFER:
      return "offer";
    case GST_WEBRTC_SDP_TYPE_PRANSWER:
      return "pranswer";
    case GST_WEBRTC_SDP_TYPE_ANSWER:
      return "answer";
    default:
      return "rollback";
  }
}

// On success the new description owns the parsed message, and the caller must free the description
// with gst_webrtc_session_description_free. Text without any "m=" is refused before it is parsed,
// so webrtcbin is not handed a description with nothing to negotiate.
Result<GstWebRTCSessionDescription*> ToStack(const SessionDescription& description, GstWebRTCSDPType type) {
  if (description.sdp.find("m=") == std::string::npos) return Fail("session description has no media section");
  GstSDPMessage* message = nullptr;
  if (gst_sdp_message_new_from_text(description.sdp.c_str(), &message) != GST_SDP_OK) {
    return Fail("session description is not valid SDP");
  }
  return gst_webrtc_session_description_new(type, message);
}

// This handler and those below are registered with the Core itself as target, so the second
// argument of the lambda is the same object as the first and goes unused.
void OnConnectionStateNotify(GstElement*, GParamSpec*, gpointer data) {
  WithHook<Core>(data, [](Core& core, Core&) { core.OnNativeConnectionState(); });
}

void OnIceStateNotify(GstElement*, GParamSpec*, gpointer data) {
  WithHook<Core>(data, [](Core& core, Core&) { core.OnNativeIceState(); });
}

void OnIceCandidateSignal(GstElement*, guint mline, gchar* candidate, gpointer data) {
  // The candidate string is borrowed from the signal emission. Capturing it by reference works
  // because WithHook runs the lambda before it returns.
  WithHook<Core>(data, [&](Core& core, Core&) { core.OnLocalCandidate(mline, candidate); });
}

void OnDataChannelSignal(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  WithHook<Core>(data, [&](Core& core, Core&) { core.OnNewDataChannel(channel); });
}

// The signal is emitted for elements added at any depth of the pipeline, which is how the
// transport elements that webrtcbin makes inside itself reach OnElementAdded.
void OnDeepElementAdded(GstBin*, GstBin*, GstElement* element, gpointer data) {
  WithHook<Core>(data, [&](Core& core, Core&) { core.OnElementAdded(element); });
}

// The end of the DTLS decoder's stream: the peer sent its close alert.
GstPadProbeReturn OnDecodedEvent(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event && GST_EVENT_TYPE(event) == GST_EVENT_EOS) {
    WithHook<Core>(data, [](Core& core, Core&) { core.OnPeerClosedTransport(); });
  }
  return GST_PAD_PROBE_OK;
}

// The packet's content does not matter: whatever arrives counts as an answer and ends the wait
// that Liveness::Sent started. This runs on the streaming thread for each buffer or buffer list,
// so it has to stay cheap.
GstPadProbeReturn OnReceiveProbe(GstPad*, GstPadProbeInfo*, gpointer data) {
  WithHook<Core>(data, [](Core& core, Core&) { core.OnPacketReceived(); });
  return GST_PAD_PROBE_OK;
}

// SCTP packets on their way into the decoder.
GstPadProbeReturn OnSctpPacket(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  // The packet passes unless the backlog refuses it: a buffer that cannot be mapped, a connection
  // that is gone or a pad that has lost its parent all leave this true.
  bool admitted = true;
  GstMapInfo map;
  if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    WithHook<Core>(data, [&](Core& core, Core&) {
      GstElement* decoder = gst_pad_get_parent_element(pad);
      if (!decoder) return;
      // The span points into the mapped buffer, which is unmapped right after the hook returns, so
      // it is valid only for the length of this call.
      admitted = core.Backlog().Admit(decoder, std::span<const std::uint8_t>(map.data, map.size));
      gst_object_unref(decoder);
    });
    gst_buffer_unmap(buffer, &map);
  }
  // DROP discards the packet before the decoder sees it, while the element pushing it still gets a
  // successful flow result and goes on streaming.
  return admitted ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
}

// Messages leaving the decoder on a stream's pad.
GstPadProbeReturn OnDecodedMessage(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info)) {
    WithHook<Core>(data, [&](Core& core, Core&) { core.Backlog().Decoded(pad, buffer); });
  }
  return GST_PAD_PROBE_OK;
}

void OnDecoderPadAddedSignal(GstElement*, GstPad* pad, gpointer data) {
  WithHook<Core>(data, [&](Core& core, Core&) { core.OnDecoderPadAdded(pad); });
}

// The backlog is told about a pad by OnDecodedMessage, which passes the pad's pointer. It has to
// forget the pad here, as a later pad could be allocated at the same address.
void OnDecoderPadRemovedSignal(GstElement*, GstPad* pad, gpointer data) {
  WithHook<Core>(data, [&](Core& core, Core&) { core.Backlog().Forget(pad); });
}

// Key frame requests travel upstream from webrtcbin to the payloader as custom events named
// GstForceKeyUnit. An event may carry no structure at all, hence the null check. The event itself
// always goes on its way.
GstPadProbeReturn OnUpstreamEvent(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  const GstStructure* structure = event ? gst_event_get_structure(event) : nullptr;
  if (structure && gst_structure_has_name(structure, "GstForceKeyUnit")) {
    WithHook<Core>(data, [](Core& core, Core&) { core.OnKeyFrameRequest(); });
  }
  return GST_PAD_PROBE_OK;
}

// A sync handler runs on the thread that posted the message, often a streaming thread, so it only
// extracts the error's text and hands it to the connection.
GstBusSyncReply OnBusMessage(GstBus*, GstMessage* message, gpointer data) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    std::string source;
    if (GST_IS_ELEMENT(GST_MESSAGE_SRC(message))) {
      if (GstElementFactory* factory = gst_element_get_factory(GST_ELEMENT(GST_MESSAGE_SRC(message)))) {
        // The factory's name is used because an element's own name usually has a number added:
        // OnPipelineError gets "sctpdec", not "sctpdec0". The factory is borrowed and is not
        // unreferenced.
        source = GST_OBJECT_NAME(factory);
      }
    }
    const std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    WithHook<Core>(data, [&](Core& core, Core&) { core.OnPipelineError(source, text); });
  }
  // Nobody pops the bus. A sync handler that drops a message owns it, and every message holds its source element:
  // one left behind would keep the pipeline, and with it the ICE agent's thread and sockets, alive for good.
  gst_message_unref(message);
  return GST_BUS_DROP;
}

}  // namespace

// The hook starts out without a core, so a callback would find nothing until Build fills it in.
Core::Core() : hook_(std::make_shared<Hook>()) {}

Core::~Core() {
  // Tear-down has run (it holds the connection until it is done); this only releases what is left. The pipeline is
  // released here rather than in tear-down, so that an operation running on another thread never finds it gone.
  if (transceiver_) gst_object_unref(transceiver_);
  if (pipeline_) gst_object_unref(pipeline_);
}

// The data has its own share of the Hook, so a handler that GStreamer frees after the Core is gone
// can still lock the hook and find it empty.
HookData* Core::NewHookData(void* target) {
  auto* data = new HookData{hook_, target};
  HandOff();
  return data;
}

// GLib owns the data from here on and calls FreeHookData when the handler is disconnected or the
// instance goes away.
gulong Core::Connect(gpointer instance, const char* signal, GCallback callback, void* target) {
  return g_signal_connect_data(instance, signal, callback, NewHookData(target), FreeHookData, GConnectFlags{});
}

Result<> Core::Build(const StackIceServers& servers) {
  static std::atomic<unsigned> counter{0};
  const std::string name = fmt::format("rtc-connection-{}", ++counter);
  pipeline_ = gst_pipeline_new(name.c_str());
  webrtc_ = gst_element_factory_make("webrtcbin", "webrtc");
  if (!pipeline_ || !webrtc_) {
    // New elements carry a floating reference. Sinking it first turns it into an ordinary one, so
    // that the unref frees whichever of the two was made. Both pointers are then cleared, which
    // makes Teardown and the destructor skip them.
    if (webrtc_) gst_object_unref(gst_object_ref_sink(webrtc_));
    if (pipeline_) gst_object_unref(gst_object_ref_sink(pipeline_));
    pipeline_ = webrtc_ = nullptr;
    return Fail("webrtcbin is missing");
  }
  gst_object_ref_sink(pipeline_);            // the connection owns it
  gst_bin_add(GST_BIN(pipeline_), webrtc_);  // the pipeline owns it
  gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy", "max-bundle");
  if (servers.stun) g_object_set(webrtc_, "stun-server", servers.stun->c_str(), nullptr);
  for (const std::string& turn : servers.turn) {
    gboolean added = FALSE;
    g_signal_emit_by_name(webrtc_, "add-turn-server", turn.c_str(), &added);
    if (!added) log::Printf("⚠️ WebRTC: TURN server refused: {}", turn.substr(0, turn.find(':')));
  }
  // No UPnP discovery on the local network; keepalives that expect an answer, so a lost peer fails ICE eventually.
  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtc_, "ice-agent", &ice, nullptr);
  if (ice) {
    GObject* agent = nullptr;
    // The property is looked up first because reading one that the class lacks only makes GLib log
    // a warning. An ICE object without it keeps its own settings.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) g_object_get(ice, "agent", &agent, nullptr);
    if (agent) {
      g_object_set(agent, "upnp", FALSE, "keepalive-conncheck", TRUE, nullptr);
      g_object_unref(agent);
    }
    gst_object_unref(ice);
  }

  {
    // The core is set before any handler is connected; a callback that came earlier would find the
    // hook empty and its event would be lost. The lock is exclusive because WithHook reads the
    // pointer under the shared one.
    std::unique_lock lock(hook_->mutex);
    hook_->core = this;
  }
  Connect(webrtc_, "notify::connection-state", G_CALLBACK(OnConnectionStateNotify), this);
  Connect(webrtc_, "notify::ice-connection-state", G_CALLBACK(OnIceStateNotify), this);
  Connect(webrtc_, "on-ice-candidate", G_CALLBACK(OnIceCandidateSignal), this);
  Connect(webrtc_, "on-data-channel", G_CALLBACK(OnDataChannelSignal), this);
  // Connected before the pipeline starts, so that the transport elements are seen as they are
  // added. One that was missed would get no probe, and with it no liveness, backlog or close
  // detection.
  Connect(pipeline_, "deep-element-added", G_CALLBACK(OnDeepElementAdded), this);
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
  gst_bus_set_sync_handler(bus, OnBusMessage, NewHookData(this), FreeHookDataNotify);
  gst_object_unref(bus);

  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return Fail("webrtcbin did not start");  // the caller tears the pipeline down
  }
  return {};
}

// The track has to come before the offer, because SetRemoteDescription sets the payload type and
// codec preferences on the payloader and transceiver that are stored here.
Result<> Core::AddTrack(std::shared_ptr<VideoTrack> track) {
  auto impl = std::dynamic_pointer_cast<VideoTrackImpl>(track);
  if (!impl) return Fail("the track was not made by CreateVideoTrack");
  {
    std::lock_guard lock(mutex_);
    if (closing_) return Fail("connection is closed");
    if (remoteSet_) return Fail("a track must be added before the remote description");
    if (track_) return Fail("the connection already has a video track");
  }
  // Claiming the track comes before its elements are put into the pipeline, so a track that
  // belongs to another connection is turned away with nothing to undo.
  if (!impl->Attach(liveness_)) return Fail("the track already belongs to a connection");

  GstElement* source = impl->source();
  GstElement* payloader = impl->payloader();
  // mutex_ must not be held across these calls: adding an element emits deep-element-added on the
  // calling thread, and OnElementAdded takes mutex_ for the transport elements, which would
  // deadlock.
  gst_bin_add_many(GST_BIN(pipeline_), source, payloader, nullptr);  // the track keeps its own references
  GstPad* sink = gst_element_request_pad_simple(webrtc_, "sink_%u");
  GstPad* payloaderSource = gst_element_get_static_pad(payloader, "src");
  const bool linked =
      sink && gst_element_link(source, payloader) && gst_pad_link(payloaderSource, sink) == GST_PAD_LINK_OK;
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  if (linked) g_object_get(sink, "transceiver", &transceiver, nullptr);
  if (transceiver) {
    g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
    // The probe sits on the payloader's source pad because upstream events from webrtcbin enter
    // the track's elements there. The pad gets a reference of its own for probes_, which Teardown
    // releases.
    gulong probe = gst_pad_add_probe(payloaderSource, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, OnUpstreamEvent,
                                     NewHookData(this), FreeHookDataNotify);
    std::lock_guard lock(mutex_);
    probes_.emplace_back(GST_PAD(gst_object_ref(payloaderSource)), probe);
  }
  // The pipeline is already playing, but an element added to it keeps its old state until told
  // otherwise. This comes after the linking, so the source does not push into an unlinked pad.
  gst_element_sync_state_with_parent(source);
  gst_element_sync_state_with_parent(payloader);
  if (payloaderSource) gst_object_unref(payloaderSource);
  if (sink) gst_object_unref(sink);
  if (!transceiver) {
    impl->Closed();
    return Fail("failed to add the video track: webrtcbin gave no transceiver");
  }
  std::lock_guard lock(mutex_);
  track_ = impl;
  // The reference that g_object_get returned is kept here and released in the destructor.
  transceiver_ = transceiver;
  return {};
}

Result<> Core::SetRemoteDescription(const SessionDescription& offer) {
  if (offer.type != "offer") return Failf("failed to set remote description: type \"{}\" is not an offer", offer.type);
  auto description = ToStack(offer, GST_WEBRTC_SDP_TYPE_OFFER);
  if (!description) return Wrap(description.error(), "failed to set remote description");

  std::shared_ptr<VideoTrackImpl> track;
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  {
    std::lock_guard lock(mutex_);
    track = track_;
    transceiver = transceiver_;
    remoteSet_ = true;
    // The position in this list is the media line index, which is how AddIceCandidate turns a
    // media id into the number webrtcbin wants.
    remoteMids_ = MediaIds(offer.sdp);
  }
  if (track && transceiver) {
    // webrtcbin keeps the payloader's payload type, so it must be the offer's; the codec preferences decide the
    // answer's one codec and its format parameters.
    auto codec = ChooseH264Codec(offer.sdp);
    // An offer without a usable H.264 codec is not an error: the description is still applied, so
    // data channels work without the video.
    if (!codec) {
      log::Printf("⚠️ WebRTC: {}; the video track stays unused", codec.error());
    } else {
      // No profile-level-id here: the payloader would take it as a limit on the stream's level and refuse samples
      // above it. CreateAnswer writes it into the answer.
      g_object_set(track->payloader(), "pt", static_cast<guint>(codec->payloadType), nullptr);
      GstCaps* caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                          G_TYPE_STRING, "H264", "clock-rate", G_TYPE_INT, 90000, "payload", G_TYPE_INT,
                                          codec->payloadType, "packetization-mode", G_TYPE_STRING, "1",
                                          "level-asymmetry-allowed", G_TYPE_STRING, "1", nullptr);
      if (codec->pli) gst_caps_set_simple(caps, "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, TRUE, nullptr);
      if (codec->fir) gst_caps_set_simple(caps, "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN, TRUE, nullptr);
      g_object_set(transceiver, "codec-preferences", caps, nullptr);
      gst_caps_unref(caps);
      std::lock_guard lock(mutex_);
      codec_ = *codec;
    }
  }

  GstWebRTCSessionDescription* native = *description;
  auto reply = waits_.Await("failed to set remote description", [&](GstPromise* promise) {
    g_signal_emit_by_name(webrtc_, "set-remote-description", native, promise);
  });
  // The description stays ours after the signal, so it is freed on both outcomes, before the error
  // is looked at.
  gst_webrtc_session_description_free(native);
  if (!reply) return std::unexpected(reply.error());
  gst_structure_free(*reply);

  std::vector<IceCandidate> waiting;
  {
    std::lock_guard lock(mutex_);
    waiting.swap(waitingForMids_);
  }
  // The list was swapped out because AddIceCandidate takes mutex_ itself. With remoteSet_ true the
  // candidates are now resolved instead of queued again. A bad one is logged and skipped, so it
  // cannot fail an offer that was already applied.
  for (IceCandidate& candidate : waiting) {
    if (auto added = AddIceCandidate(std::move(candidate)); !added) log::Printf("⚠️ WebRTC: {}", added.error());
  }
  return {};
}

Result<SessionDescription> Core::CreateAnswer() {
  auto reply = waits_.Await("failed to create answer", [&](GstPromise* promise) {
    g_signal_emit_by_name(webrtc_, "create-answer", nullptr, promise);
  });
  if (!reply) return std::unexpected(reply.error());
  GstWebRTCSessionDescription* answer = nullptr;
  // gst_structure_get copies the description out of the reply, so it survives the reply being
  // freed and needs a free of its own.
  gst_structure_get(*reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
  gst_structure_free(*reply);
  if (!answer) return Fail("failed to create answer: webrtcbin gave none");
  SessionDescription result{std::string(SdpTypeName(answer->type)), SdpText(answer)};
  gst_webrtc_session_description_free(answer);
  std::lock_guard lock(mutex_);
  // codec_ is set only when a track was added and the offer had a codec for it; otherwise the
  // answer is returned as webrtcbin wrote it.
  if (codec_)
    result.sdp = WithFormatParameter(result.sdp, codec_->payloadType, "profile-level-id", codec_->profileLevelId);
  return result;
}

Result<> Core::SetLocalDescription(const SessionDescription& answer) {
  if (answer.type != "answer")
    return Failf("failed to set local description: type \"{}\" is not an answer", answer.type);
  auto description = ToStack(answer, GST_WEBRTC_SDP_TYPE_ANSWER);
  if (!description) return Wrap(description.error(), "failed to set local description");
  {
    std::lock_guard lock(mutex_);
    // Stored before webrtcbin gets the answer, because applying it starts the gathering of
    // candidates, and OnLocalCandidate looks their media ids up in this list.
    localMids_ = MediaIds(answer.sdp);
  }
  GstWebRTCSessionDescription* native = *description;
  auto reply = waits_.Await("failed to set local description", [&](GstPromise* promise) {
    g_signal_emit_by_name(webrtc_, "set-local-description", native, promise);
  });
  gst_webrtc_session_description_free(native);
  if (!reply) return std::unexpected(reply.error());
  gst_structure_free(*reply);
  return {};
}

std::optional<SessionDescription> Core::LocalDescription() const {
  {
    std::lock_guard lock(mutex_);
    if (closing_) return std::nullopt;
  }
  GstWebRTCSessionDescription* description = nullptr;
  // Tear-down may begin right after the check above, yet webrtc_ stays valid: the pipeline that
  // owns it is released only in the destructor.
  g_object_get(webrtc_, "local-description", &description, nullptr);
  if (!description) return std::nullopt;
  SessionDescription result{std::string(SdpTypeName(description->type)), SdpText(description)};
  gst_webrtc_session_description_free(description);
  return result;
}

// Brings a candidate to webrtcbin by media line index. An index given by the caller wins over a
// media id. A candidate with only an id waits in waitingForMids_ until there is a remote
// description to look it up in, and SetRemoteDescription then sends it through here again.
Result<> Core::AddIceCandidate(IceCandidate candidate) {
  std::string_view text = candidate.candidate;
  if (text.starts_with("a=")) text.remove_prefix(2);
  if (text.empty()) return {};  // end of candidates
  if (!text.starts_with("candidate:")) return Failf("invalid ICE candidate \"{}\"", candidate.candidate);
  int index = 0;
  {
    std::lock_guard lock(mutex_);
    if (closing_) return Fail("failed to add ICE candidate: connection is closed");
    if (candidate.sdpMLineIndex) {
      index = *candidate.sdpMLineIndex;
    } else if (!candidate.sdpMid) {
      return Fail("ICE candidate has neither sdpMid nor sdpMLineIndex");
    } else if (!remoteSet_) {
      waitingForMids_.push_back(std::move(candidate));
      return {};
    } else {
      // With the ids "audio", "video" and "data", a candidate for "data" gets index 2. If an id
      // occurs twice, the first one is taken.
      auto found = std::ranges::find(remoteMids_, *candidate.sdpMid);
      if (found == remoteMids_.end()) return Failf("ICE candidate names unknown media id \"{}\"", *candidate.sdpMid);
      index = static_cast<int>(found - remoteMids_.begin());
    }
  }
  // Only the caller's index can be negative; cast to guint it would become a huge media line
  // number.
  if (index < 0) return Failf("invalid sdpMLineIndex {}", index);
  const std::string line(text);
  // The signal returns nothing, so success here means that the candidate was handed over, not that
  // webrtcbin could use it.
  g_signal_emit_by_name(webrtc_, "add-ice-candidate", static_cast<guint>(index), line.c_str());
  return {};
}

// The event tasks read the callback when they run, not when they are posted. One that is set while
// an event is still queued therefore gets that event, while events whose task has already run
// without a callback are not repeated. The setters below work the same way.
void Core::SetOnIceCandidate(std::function<void(const IceCandidate&)> callback) {
  std::lock_guard lock(mutex_);
  onIceCandidate_ = std::move(callback);
}

void Core::SetOnConnectionState(std::function<void(PeerConnectionState)> callback) {
  std::lock_guard lock(mutex_);
  onState_ = std::move(callback);
}

void Core::SetOnIceConnectionState(std::function<void(IceConnectionState)> callback) {
  std::lock_guard lock(mutex_);
  onIceState_ = std::move(callback);
}

void Core::SetOnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback) {
  std::lock_guard lock(mutex_);
  onDataChannel_ = std::move(callback);
}

PeerConnectionState Core::ConnectionState() const {
  std::lock_guard lock(mutex_);
  return state_;
}

IceConnectionState Core::IceState() const {
  std::lock_guard lock(mutex_);
  return iceState_;
}

void Core::Post(std::function<void()> task) { EventLoop::Instance().Post(std::move(task)); }

// mutex_ is released while the callback runs, so user code may call back into the connection, even
// to close it. One flag is enough to mark a running callback because only the event thread comes
// here. Detach waits for the flag to clear.
void Core::Deliver(const std::function<void()>& callback) {
  {
    std::lock_guard lock(mutex_);
    if (detached_ || !callback) return;
    dispatching_ = true;
  }
  callback();
  {
    std::lock_guard lock(mutex_);
    dispatching_ = false;
  }
  idle_.notify_all();
}

void Core::Detach() {
  std::unique_lock lock(mutex_);
  detached_ = true;
  // A callback may itself drop the last handle. Detach then runs on the event thread inside that
  // callback, and waiting for the callback to end would never finish.
  if (!EventLoop::Instance().OnLoopThread()) idle_.wait(lock, [this] { return !dispatching_; });
}

// Must be called with mutex_ held: the event is queued in the order of the state changes.
void Core::ReportState(PeerConnectionState state, bool fromStack) {
  // Repeated states are dropped here, so handlers may report whatever they read without comparing.
  // Nothing is reported once closing_ is set, which is why Close reports first and sets it
  // afterwards.
  if (closing_ || state == state_) return;
  if (fromStack && (ended_ || state == PeerConnectionState::Closed)) return;  // only Close() reports Closed
  state_ = state;
  // From here on the stack's own changes are ignored: after Disconnected, a late Connected from
  // webrtcbin does not revive the connection.
  if (state == PeerConnectionState::Disconnected || state == PeerConnectionState::Failed) ended_ = true;
  // watching_ is never cleared, so going from Connected to Connecting and back does not start a
  // second chain of checks. The reset drops a wait left from the set-up, which would otherwise
  // count towards the silence limit.
  if (state == PeerConnectionState::Connected && !watching_) {
    watching_ = true;
    liveness_->Reset();
    ScheduleSilenceCheck();
  }
  std::weak_ptr<Core> weak = weak_from_this();
  // The task holds only a weak reference, so a queued event does not prolong the connection's life
  // and does nothing if it is gone.
  Post([weak, state] {
    auto core = weak.lock();
    if (!core) return;
    std::function<void(PeerConnectionState)> callback;
    {
      std::lock_guard callbackLock(core->mutex_);
      callback = core->onState_;
    }
    if (callback) core->Deliver([&] { callback(state); });
  });
}

// Must be called with mutex_ held, like ReportState. Failed is final as far as the stack is
// concerned, because CheckSilence can report it while webrtcbin still believes ICE is connected.
// An ICE Disconnected, in contrast, may still recover.
void Core::ReportIceState(IceConnectionState state, bool fromStack) {
  if (closing_ || state == iceState_) return;
  if (fromStack && (iceState_ == IceConnectionState::Failed || state == IceConnectionState::Closed)) return;
  iceState_ = state;
  std::weak_ptr<Core> weak = weak_from_this();
  Post([weak, state] {
    auto core = weak.lock();
    if (!core) return;
    std::function<void(IceConnectionState)> callback;
    {
      std::lock_guard callbackLock(core->mutex_);
      callback = core->onIceState_;
    }
    if (callback) core->Deliver([&] { callback(state); });
  });
}

void Core::OnNativeConnectionState() {
  // The property is read before mutex_ is taken, so webrtcbin is not called under it. Two quick
  // changes can make both notifications read the newer state; ReportState drops the second.
  GstWebRTCPeerConnectionState native = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtc_, "connection-state", &native, nullptr);
  std::lock_guard lock(mutex_);
  // The cast relies on PeerConnectionState having the same numeric values as GStreamer's enum, so
  // neither can be reordered alone. OnNativeIceState needs the same of IceConnectionState.
  ReportState(static_cast<PeerConnectionState>(native), true);
}

void Core::OnNativeIceState() {
  GstWebRTCICEConnectionState native = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
  g_object_get(webrtc_, "ice-connection-state", &native, nullptr);
  std::lock_guard lock(mutex_);
  ReportIceState(static_cast<IceConnectionState>(native), true);
}

void Core::OnLocalCandidate(guint mline, const gchar* text) {
  if (!text || !*text) return;
  IceCandidate candidate{.candidate = text, .sdpMLineIndex = static_cast<int>(mline)};
  if (candidate.candidate.starts_with("a=")) candidate.candidate.erase(0, 2);
  std::lock_guard lock(mutex_);
  if (closing_) return;
  if (mline < localMids_.size() && !localMids_[mline].empty()) candidate.sdpMid = localMids_[mline];
  std::weak_ptr<Core> weak = weak_from_this();
  Post([weak, candidate = std::move(candidate)] {
    auto core = weak.lock();
    if (!core) return;
    std::function<void(const IceCandidate&)> callback;
    {
      std::lock_guard callbackLock(core->mutex_);
      callback = core->onIceCandidate_;
    }
    if (callback) core->Deliver([&] { callback(candidate); });
  });
}

void Core::OnNewDataChannel(GstWebRTCDataChannel* native) {
  auto channel = std::make_shared<DataChannelImpl>(weak_from_this(), native, liveness_);
  {
    std::lock_guard lock(mutex_);
    if (closing_) return;
    // The connection keeps a share of the channel, so the channel goes on working if the user
    // drops the pointer. The channel refers back only weakly, which avoids a cycle.
    channels_.push_back(channel);
    std::weak_ptr<Core> weak = weak_from_this();
    // Posted under the same lock as the closing_ check: Close then either comes first and the
    // channel is not announced, or comes later and queues its close events behind this arrival.
    Post([weak, channel] {
      auto core = weak.lock();
      if (!core) return;
      std::function<void(std::shared_ptr<DataChannel>)> callback;
      {
        std::lock_guard callbackLock(core->mutex_);
        callback = core->onDataChannel_;
      }
      if (callback) core->Deliver([&] { callback(channel); });
    });
  }
  channel->Attach(*this);  // its open event follows the arrival
}

// Finds the transport elements by factory name and hangs the probes on them: sctpdec for the
// backlog, dtlsdec for the peer's close, nicesrc for liveness. Each probe is stored with a
// reference to its pad, so that Teardown can remove it even if the element has gone by then.
void Core::OnElementAdded(GstElement* element) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory && std::string_view(GST_OBJECT_NAME(factory)) == "sctpdec") {
    Connect(element, "pad-added", G_CALLBACK(OnDecoderPadAddedSignal), this);
    Connect(element, "pad-removed", G_CALLBACK(OnDecoderPadRemovedSignal), this);
    if (GstPad* pad = gst_element_get_static_pad(element, "sink")) {
      gulong probe =
          gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, OnSctpPacket, NewHookData(this), FreeHookDataNotify);
      std::lock_guard lock(mutex_);
      probes_.emplace_back(pad, probe);  // keeps the reference
    }
    return;
  }
  if (factory && std::string_view(GST_OBJECT_NAME(factory)) == "dtlsdec") {
    // A peer that leaves before its data channels are up sends no SCTP abort, only the DTLS close alert, after
    // which the decoder ends its stream.
    if (GstPad* pad = gst_element_get_static_pad(element, "src")) {
      gulong probe = gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, OnDecodedEvent, NewHookData(this),
                                       FreeHookDataNotify);
      std::lock_guard lock(mutex_);
      probes_.emplace_back(pad, probe);  // keeps the reference
    }
    return;
  }
  if (!factory || std::string_view(GST_OBJECT_NAME(factory)) != "nicesrc") return;
  GstPad* pad = gst_element_get_static_pad(element, "src");
  if (!pad) return;
  // Both types are needed, since a probe for single buffers is not called for packets pushed as a
  // buffer list.
  gulong probe = gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                                   OnReceiveProbe, NewHookData(this), FreeHookDataNotify);
  std::lock_guard lock(mutex_);
  probes_.emplace_back(pad, probe);  // keeps the reference
  // From now on CheckSilence may take a missing answer as a sign that the peer is lost.
  receiving_ = true;
}

void Core::OnDecoderPadAdded(GstPad* pad) {
  // Only source pads carry decoded messages; the sink pad is covered by the probe from
  // OnElementAdded.
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  gulong probe =
      gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, OnDecodedMessage, NewHookData(this), FreeHookDataNotify);
  std::lock_guard lock(mutex_);
  // The signal only lends the pad, so a reference is taken here, unlike in OnElementAdded, where
  // the lookup already returned one.
  probes_.emplace_back(GST_PAD(gst_object_ref(pad)), probe);
}

void Core::OnPeerClosedTransport() {
  std::lock_guard lock(mutex_);
  if (closing_ || ended_) return;
  log::Print("⚠️ WebRTC: the peer ended the connection (DTLS close)");
  ReportState(PeerConnectionState::Disconnected, false);
}

// Both outcomes set ended_, so only the first of a run of errors is logged and reported; one
// broken element often makes others fail too.
void Core::OnPipelineError(const std::string& source, const std::string& text) {
  std::lock_guard lock(mutex_);
  if (closing_ || ended_) return;
  // This covers both sctpenc and sctpdec. The source is empty when the message came from something
  // other than an element.
  if (source.starts_with("sctp")) {
    // The peer aborted or shut down the association: it closed the connection (or lost it, as SCTP saw it).
    log::Printf("⚠️ WebRTC: the peer ended the connection ({})", text);
    ReportState(PeerConnectionState::Disconnected, false);
  } else {
    log::Printf("⚠️ WebRTC: {} failed: {}", source.empty() ? "pipeline" : source, text);
    ReportState(PeerConnectionState::Failed, false);
  }
}

void Core::OnKeyFrameRequest() {
  std::shared_ptr<VideoTrackImpl> track;
  {
    std::lock_guard lock(mutex_);
    if (closing_) return;
    track = track_;
  }
  if (!track) return;
  std::weak_ptr<Core> weak = weak_from_this();
  // Each request posts a task of its own; requests that come close together are not merged.
  Post([weak, track] {
    auto core = weak.lock();
    if (!core) return;
    if (auto callback = track->keyFrameCallback()) core->Deliver(callback);
  });
}

// Queues the closing events and then the tear-down, so the user hears of the end before the
// pipeline is taken apart. A second call does nothing, which lets the handle's destructor close a
// connection the user has already closed.
void Core::Close(bool report) {
  {
    std::lock_guard lock(mutex_);
    if (closing_) return;
    if (report) {
      for (const auto& channel : channels_) channel->SetState(DataChannelState::Closed);  // posts their close
      ReportIceState(IceConnectionState::Closed, false);
      ReportState(PeerConnectionState::Closed, false);
    }
    // Set only after the reports above, which would otherwise be suppressed. The states below are
    // written even without a report, so that later queries see Closed.
    closing_ = true;
    state_ = PeerConnectionState::Closed;
    iceState_ = IceConnectionState::Closed;
  }
  waits_.Abort();
  // The task's shared pointer keeps the connection alive until Teardown has returned, even if the
  // last handle goes first. The destructor depends on this, as it only drops references and stops
  // nothing.
  Post([self = shared_from_this()] { self->Teardown(); });
}

void Core::Teardown() {
  if (!pipeline_) return;
  // Stops every streaming thread and webrtcbin's own; then no handler can be running or start any more.
  gst_element_set_state(pipeline_, GST_STATE_NULL);
  {
    std::unique_lock lock(hook_->mutex);
    hook_->core = nullptr;
  }
  std::vector<std::pair<GstPad*, gulong>> probes;
  std::vector<std::shared_ptr<DataChannelImpl>> channels;
  std::shared_ptr<VideoTrackImpl> track;
  {
    std::lock_guard lock(mutex_);
    // The probes are taken out because their pads are released below, while the channels and the
    // track are copied and stay with the connection until it is destroyed.
    probes.swap(probes_);
    channels = channels_;
    track = track_;
  }
  for (auto& [pad, probe] : probes) {
    // Removing the probe also frees its HookData; the unref gives back the reference stored when
    // the probe was added.
    gst_pad_remove_probe(pad, probe);
    gst_object_unref(pad);
  }
  for (const auto& channel : channels) channel->Detach();
  if (track) {
    track->Closed();
    gst_bin_remove_many(GST_BIN(pipeline_), track->source(), track->payloader(), nullptr);
  }
  // The handlers are matched by function alone, since the data pointer of each was not kept.
  // Disconnecting them frees their HookData.
  for (gpointer handler :
       {reinterpret_cast<gpointer>(OnConnectionStateNotify), reinterpret_cast<gpointer>(OnIceStateNotify),
        reinterpret_cast<gpointer>(OnIceCandidateSignal), reinterpret_cast<gpointer>(OnDataChannelSignal)}) {
    g_signal_handlers_disconnect_matched(webrtc_, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, handler, nullptr);
  }
  g_signal_handlers_disconnect_matched(pipeline_, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                       reinterpret_cast<gpointer>(OnDeepElementAdded), nullptr);
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
  // Replacing the handler frees the HookData that was registered with it.
  gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
  gst_bus_set_flushing(bus, TRUE);  // a message queued from now on would hold its source, and so the pipeline
  gst_object_unref(bus);
}

namespace {

// The user's handle is kept apart from the Core: tasks and handlers refer to the Core, never to
// this object, so its destruction reliably means that the user has let go.
class PeerConnectionImpl : public PeerConnection {
 public:
  explicit PeerConnectionImpl(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~PeerConnectionImpl() override {
    // Detach goes first, so that when the destructor returns no callback is running on another
    // thread and none will start, though the tear-down itself may still be queued.
    core_->Detach();
    core_->Close(false);
  }

  Result<> AddTrack(std::shared_ptr<VideoTrack> track) override { return core_->AddTrack(std::move(track)); }
  Result<> SetRemoteDescription(SessionDescription offer) override { return core_->SetRemoteDescription(offer); }
  Result<SessionDescription> CreateAnswer() override { return core_->CreateAnswer(); }
  Result<> SetLocalDescription(SessionDescription answer) override { return core_->SetLocalDescription(answer); }
  std::optional<SessionDescription> LocalDescription() const override { return core_->LocalDescription(); }
  Result<> AddIceCandidate(IceCandidate candidate) override { return core_->AddIceCandidate(std::move(candidate)); }
  void OnIceCandidate(std::function<void(const IceCandidate&)> callback) override {
    core_->SetOnIceCandidate(std::move(callback));
  }
  void OnConnectionStateChange(std::function<void(PeerConnectionState)> callback) override {
    core_->SetOnConnectionState(std::move(callback));
  }
  void OnIceConnectionStateChange(std::function<void(IceConnectionState)> callback) override {
    core_->SetOnIceConnectionState(std::move(callback));
  }
  void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback) override {
    core_->SetOnDataChannel(std::move(callback));
  }
  Result<StatsReport> GetStats() override { return core_->GetStats(); }
  void Close() override { core_->Close(true); }
  PeerConnectionState ConnectionState() const override { return core_->ConnectionState(); }
  IceConnectionState IceState() const override { return core_->IceState(); }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace
}  // namespace dravonik::rtc::gst

namespace dravonik::rtc {

Result<std::shared_ptr<PeerConnection>> PeerConnection::Create(std::vector<IceServer> iceServers) {
  // Initialize keeps the result of its single run, so a failed start makes each later call here
  // fail with the same error.
  if (auto ready = Initialize(); !ready) return Wrap(ready.error(), "failed to create peer connection");
  auto servers = gst::ToStackIceServers(iceServers);
  if (!servers) return Wrap(servers.error(), "failed to create peer connection");
  auto core = std::make_shared<gst::Core>();
  if (auto built = core->Build(*servers); !built) {
    // A pipeline that failed to start may be partly running, and an element must be back in the
    // NULL state before its last reference goes. Closing posts the tear-down that does this;
    // without it the destructor would only drop the reference.
    core->Close(false);
    return Wrap(built.error(), "failed to create peer connection");
  }
  return std::make_shared<gst::PeerConnectionImpl>(std::move(core));
}

}  // namespace dravonik::rtc

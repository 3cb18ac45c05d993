/*
 * Wraps a GStreamer WebRTC data channel so that its signals become state changes and callbacks
 * delivered through Core. The handlers connected in Attach update state_ or queue a message, and
 * the callbacks run from tasks given to Core::Post. Two locks divide the shared state: stackMutex_
 * keeps channel_ in place while a call uses it, mutex_ guards the state, the callbacks and the
 * waiting counts. Where both are needed, stackMutex_ is taken first. After Detach channel_ is
 * null, so sends fail and the state stays Closed.
 */
#include <gst/gst.h>

#include <utility>

#include "base/log.h"
#include "rtc/gst/event_loop.h"
#include "rtc/gst/internal.h"

namespace dravonik::rtc::gst {
namespace {

// How many received messages (and bytes) of one channel may wait for the event thread. A controller's input stays
// far below: the event thread takes well over ten thousand messages a second. One message is always taken, however
// large.
constexpr std::size_t kMaxWaitingMessages = 4096;
// 32 MiB, or 33,554,432 bytes.
constexpr std::size_t kMaxWaitingBytes = std::size_t{32} << 20;

DataChannelState FromStack(GstWebRTCDataChannelState state) {
  switch (state) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN:
      return DataChannelState::Open;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING:
      return DataChannelState::Closing;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED:
      return DataChannelState::Closed;
    // Connecting, and any value not listed above, reads as not open yet, so nothing is sent on it.
    default:
      return DataChannelState::Connecting;
  }
}

DataChannelState ReadState(GstWebRTCDataChannel* channel) {
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
  g_object_get(channel, "ready-state", &state, nullptr);
  return FromStack(state);
}

void OnOpenSignal(GstWebRTCDataChannel*, gpointer data) {
  WithHook<DataChannelImpl>(data, [](Core&, DataChannelImpl& channel) { channel.SetState(DataChannelState::Open); });
}

void OnCloseSignal(GstWebRTCDataChannel*, gpointer data) {
  WithHook<DataChannelImpl>(data, [](Core&, DataChannelImpl& channel) { channel.SetState(DataChannelState::Closed); });
}

// The notification carries no value, so the property is read back from the channel.
void OnStateNotify(GstWebRTCDataChannel* native, GParamSpec*, gpointer data) {
  WithHook<DataChannelImpl>(data, [native](Core&, DataChannelImpl& channel) { channel.SetState(ReadState(native)); });
}

void OnMessageData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  WithHook<DataChannelImpl>(data, [bytes](Core& core, DataChannelImpl& channel) {
    // Reported before Received decides, so messages that are dropped there count as taken too.
    core.Backlog().Taken(channel.Stream());
    gsize size = 0;
    // Null bytes leave size at 0 and give an empty message, which is still passed on.
    const auto* begin = bytes ? static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size)) : nullptr;
    channel.Received(std::vector<std::uint8_t>(begin, begin + size), false);
  });
}

void OnMessageString(GstWebRTCDataChannel*, const gchar* text, gpointer data) {
  WithHook<DataChannelImpl>(data, [text](Core& core, DataChannelImpl& channel) {
    core.Backlog().Taken(channel.Stream());
    const std::string_view view = text ? std::string_view(text) : std::string_view();
    channel.Received(std::vector<std::uint8_t>(view.begin(), view.end()), true);
  });
}

void OnBufferedAmountLowSignal(GstWebRTCDataChannel*, gpointer data) {
  WithHook<DataChannelImpl>(data, [](Core&, DataChannelImpl& channel) { channel.BufferedAmountLow(); });
}

}  // namespace

// Takes a reference of its own on the channel, given back by Detach or, failing that, by the
// destructor. The label is copied here, so error texts can still name the channel after Detach.
DataChannelImpl::DataChannelImpl(std::weak_ptr<Core> core, GstWebRTCDataChannel* channel,
                                 std::shared_ptr<Liveness> liveness)
    : core_(std::move(core)), liveness_(std::move(liveness)), channel_(GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel))) {
  gchar* label = nullptr;
  g_object_get(channel_, "label", &label, nullptr);
  label_ = label ? label : "";
  g_free(label);
  g_object_get(channel_, "id", &stream_, nullptr);
}

DataChannelImpl::~DataChannelImpl() {
  if (channel_) g_object_unref(channel_);
}

void DataChannelImpl::Attach(Core& core) {
  core.Connect(channel_, "on-open", G_CALLBACK(OnOpenSignal), this);
  core.Connect(channel_, "on-close", G_CALLBACK(OnCloseSignal), this);
  core.Connect(channel_, "notify::ready-state", G_CALLBACK(OnStateNotify), this);
  core.Connect(channel_, "on-message-data", G_CALLBACK(OnMessageData), this);
  core.Connect(channel_, "on-message-string", G_CALLBACK(OnMessageString), this);
  core.Connect(channel_, "on-buffered-amount-low", G_CALLBACK(OnBufferedAmountLowSignal), this);
  // Read after the signals are connected, so a change that came before them is not missed. If a
  // signal has already reported the same state, SetState ignores the repeat.
  SetState(ReadState(channel_));
}

void DataChannelImpl::Detach() {
  GstWebRTCDataChannel* channel = nullptr;
  {
    // Waits for sends and other calls that hold the lock shared. Those that come later find
    // channel_ null and give up.
    std::unique_lock lock(stackMutex_);
    channel = std::exchange(channel_, nullptr);
  }
  if (channel) {
    for (gpointer handler :
         {reinterpret_cast<gpointer>(OnOpenSignal), reinterpret_cast<gpointer>(OnCloseSignal),
          reinterpret_cast<gpointer>(OnStateNotify), reinterpret_cast<gpointer>(OnMessageData),
          reinterpret_cast<gpointer>(OnMessageString), reinterpret_cast<gpointer>(OnBufferedAmountLowSignal)}) {
      // Matched by function alone, so the data each handler was connected with need not be known
      // here.
      g_signal_handlers_disconnect_matched(channel, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, handler, nullptr);
    }
    g_object_unref(channel);
  }
  // With the handlers gone no signal can report the end any more, so the close callback is
  // triggered from here.
  SetState(DataChannelState::Closed);
}

DataChannelState DataChannelImpl::State() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// States only move forward once closing begins: Closing accepts just Closed, and Closed accepts
// nothing. An opening reported by both on-open and ready-state therefore counts once. Callbacks
// are posted after mutex_ is released, and the tasks hold Core weakly so that queued work does not
// keep it alive.
void DataChannelImpl::SetState(DataChannelState state) {
  bool fireOpen = false;
  bool fireClose = false;
  {
    std::lock_guard lock(mutex_);
    if (state_ == DataChannelState::Closed || state == state_) return;  // closed is final
    if (state_ == DataChannelState::Closing && state != DataChannelState::Closed) return;
    state_ = state;
    // opened_ stays true after closing, so a callback set late still learns that the channel had
    // been open.
    if (state == DataChannelState::Open && !opened_) {
      opened_ = true;
      fireOpen = true;
    }
    fireClose = state == DataChannelState::Closed;
  }
  auto core = core_.lock();
  if (!core) return;
  std::weak_ptr<Core> weakCore = core_;
  if (fireOpen)
    core->Post([this, weakCore] {
      if (weakCore.lock()) FireOpen();
    });
  if (fireClose)
    core->Post([this, weakCore] {
      if (weakCore.lock()) FireClose();
    });
}

// Without a callback openFired_ stays false, which leaves the event for a later OnOpen. When
// SetState and OnOpen have both posted this, the first run sets the flag and the second returns.
// The callback is copied and called outside mutex_, so it may use the channel itself.
void DataChannelImpl::FireOpen() {
  std::function<void()> callback;
  {
    std::lock_guard lock(mutex_);
    if (!opened_ || openFired_ || !onOpen_) return;
    openFired_ = true;
    callback = onOpen_;
  }
  if (auto core = core_.lock()) core->Deliver(callback);
}

// Works as FireOpen does, but tests the current state, which is enough because Closed is final.
void DataChannelImpl::FireClose() {
  std::function<void()> callback;
  {
    std::lock_guard lock(mutex_);
    if (state_ != DataChannelState::Closed || closeFired_ || !onClose_) return;
    closeFired_ = true;
    callback = onClose_;
  }
  if (auto core = core_.lock()) core->Deliver(callback);
}

void DataChannelImpl::Received(std::vector<std::uint8_t> data, bool isText) {
  auto core = core_.lock();
  if (!core) return;
  std::size_t waiting = 0;
  std::uint64_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    waiting = waitingMessages_;
    // With 20 MiB waiting, a message of 12 MiB just fits and one of 13 MiB is dropped. The test
    // for waiting > 0 is what lets a single message above the limit through.
    if (waiting > 0 && (waiting >= kMaxWaitingMessages || waitingBytes_ + data.size() > kMaxWaitingBytes)) {
      dropped = ++dropped_;
    } else {
      ++waitingMessages_;
      waitingBytes_ += data.size();
    }
  }
  if (dropped > 0) {
    // Logs drops 1, 1001, 2001 and so on, so a flood of messages does not become a flood of log
    // lines.
    if (dropped % 1000 == 1) {
      log::Printf("⚠️ Data channel {}: messages come faster than they are handled, {} dropped ({} waiting)", label_,
                  dropped, waiting);
    }
    return;
  }
  std::weak_ptr<Core> weakCore = core_;
  core->Post([this, weakCore, data = std::move(data), isText] {
    auto alive = weakCore.lock();
    if (!alive) return;
    std::function<void(std::span<const std::uint8_t>, bool)> callback;
    {
      std::lock_guard lock(mutex_);
      // The message stops counting as waiting before its callback runs, and does so even when no
      // callback is set.
      --waitingMessages_;
      waitingBytes_ -= data.size();
      // Looked up when the task runs, so messages already queued go to the callback set by then.
      callback = onMessage_;
    }
    // The span points into this task's own data: a callback must copy what it wants to keep.
    if (callback) alive->Deliver([&] { callback(data, isText); });
  });
}

void DataChannelImpl::BufferedAmountLow() {
  auto core = core_.lock();
  if (!core) return;
  std::weak_ptr<Core> weakCore = core_;
  core->Post([this, weakCore] {
    auto alive = weakCore.lock();
    if (!alive) return;
    std::function<void()> callback;
    {
      std::lock_guard lock(mutex_);
      callback = onLow_;
    }
    if (callback) alive->Deliver(callback);
  });
}

Result<> DataChannelImpl::Send(std::span<const std::uint8_t> data) {
  // Held through the whole call, so Detach cannot release the channel in the middle of a send.
  // Being shared, it does not make senders wait for each other.
  std::shared_lock stack(stackMutex_);
  if (!channel_ || State() != DataChannelState::Open) return Failf("data channel {} is not open", label_);
  // g_bytes_new copies the data, so the caller's buffer is free again once Send returns.
  GBytes* bytes = g_bytes_new(data.data(), data.size());
  GError* error = nullptr;
  const gboolean sent = gst_webrtc_data_channel_send_data_full(channel_, bytes, &error);
  g_bytes_unref(bytes);
  if (!sent) {
    const std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    return Failf("failed to send on data channel {}: {}", label_, text);
  }
  // Counters and liveness_ are touched only after the stack has accepted the message.
  ++messagesSent_;
  bytesSent_ += data.size();
  liveness_->Sent();
  return {};
}

Result<> DataChannelImpl::SendText(std::string_view text) {
  std::shared_lock stack(stackMutex_);
  if (!channel_ || State() != DataChannelState::Open) return Failf("data channel {} is not open", label_);
  // The C call needs a terminated string, which a string_view need not be.
  const std::string copy(text);
  GError* error = nullptr;
  if (!gst_webrtc_data_channel_send_string_full(channel_, copy.c_str(), &error)) {
    const std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    return Failf("failed to send on data channel {}: {}", label_, message);
  }
  ++messagesSent_;
  bytesSent_ += text.size();
  liveness_->Sent();
  return {};
}

std::uint64_t DataChannelImpl::BufferedAmount() const {
  std::shared_lock stack(stackMutex_);
  if (!channel_) return 0;
  guint64 amount = 0;
  g_object_get(channel_, "buffered-amount", &amount, nullptr);
  return amount;
}

void DataChannelImpl::SetBufferedAmountLowThreshold(std::uint64_t bytes) {
  std::shared_lock stack(stackMutex_);
  // After Detach the threshold is silently ignored.
  if (!channel_) return;
  g_object_set(channel_, "buffered-amount-low-threshold", static_cast<guint64>(bytes), nullptr);
}

void DataChannelImpl::OnBufferedAmountLow(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  onLow_ = std::move(callback);
}

void DataChannelImpl::Close() {
  std::shared_lock stack(stackMutex_);
  // state_ is left alone here: it changes when the channel's signals report the closing.
  if (!channel_ || State() == DataChannelState::Closed) return;
  gst_webrtc_data_channel_close(channel_);
}

// May be called before or after the channel opens. If it has opened already, the new callback is
// told through a posted FireOpen, the same way as from SetState.
void DataChannelImpl::OnOpen(std::function<void()> callback) {
  bool happened = false;
  {
    std::lock_guard lock(mutex_);
    onOpen_ = std::move(callback);
    openFired_ = false;  // a new callback has not been told yet
    happened = opened_;
  }
  if (!happened) return;
  if (auto core = core_.lock()) {
    std::weak_ptr<Core> weakCore = core_;
    core->Post([this, weakCore] {
      if (weakCore.lock()) FireOpen();
    });
  }
}

void DataChannelImpl::OnClose(std::function<void()> callback) {
  bool happened = false;
  {
    std::lock_guard lock(mutex_);
    onClose_ = std::move(callback);
    // Cleared so that a replacement callback is told of the close even if the previous one was.
    closeFired_ = false;
    happened = state_ == DataChannelState::Closed;
  }
  if (!happened) return;
  if (auto core = core_.lock()) {
    std::weak_ptr<Core> weakCore = core_;
    core->Post([this, weakCore] {
      if (weakCore.lock()) FireClose();
    });
  }
}

void DataChannelImpl::OnMessage(std::function<void(std::span<const std::uint8_t>, bool)> callback) {
  std::lock_guard lock(mutex_);
  onMessage_ = std::move(callback);
}

DataChannelStats DataChannelImpl::Stats() const {
  return DataChannelStats{.label = label_, .state = State(), .messagesSent = messagesSent_, .bytesSent = bytesSent_};
}

}  // namespace dravonik::rtc::gst

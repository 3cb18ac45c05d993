#include "rtc/gst/receive_backlog.h"

#include <gst/base/gstdataqueue.h>
#include <gst/sctp/sctpreceivemeta.h>

#include <charconv>
#include <string_view>

#include "base/log.h"

namespace dravonik::rtc::gst {
namespace {

// Per stream: received messages that may wait in the decoder's queue and on their way to the channel's message
// signal, and bytes in the decoder's queue. A controller's input stays far below.
constexpr std::size_t kMaxBacklogMessages = 4096;
constexpr std::size_t kMaxBacklogBytes = std::size_t{16} << 20;

// SCTP chunk types (RFC 9260, RFC 8260, RFC 3758).
constexpr std::uint8_t kData = 0;
constexpr std::uint8_t kSack = 3;
constexpr std::uint8_t kNrSack = 16;
constexpr std::uint8_t kIData = 64;
constexpr std::uint8_t kPad = 132;
constexpr std::uint8_t kForwardTsn = 192;
constexpr std::uint8_t kIForwardTsn = 194;
// Payload protocol identifiers of data channel messages (RFC 8831); the channel's own control messages (50) are not
// handed to the agent.
constexpr std::uint32_t kChannelControl = 50;

std::uint32_t ReadU32(const std::uint8_t* at) {
  return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
}

bool TsnAfter(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

// The decoder keeps each stream's messages in a GstDataQueue right after its pad's instance (GstSctpDecPad). Taken
// only when the pad's type has exactly that shape and the pointer is such a queue; otherwise there is no level.
std::optional<GstDataQueueSize> DecoderQueueLevel(GstPad* pad) {
  static const GType type = [] {
    GType found = g_type_from_name("GstSctpDecPad");
    GTypeQuery query{};
    if (found) g_type_query(found, &query);
    if (!found || query.instance_size != sizeof(GstPad) + sizeof(GstDataQueue*)) {
      log::Print("⚠️ WebRTC: the SCTP decoder's queues are not known here; its backlog is not bounded");
      return GType{0};
    }
    return found;
  }();
  if (!type || G_OBJECT_TYPE(pad) != type) return std::nullopt;
  GstDataQueue* queue = *reinterpret_cast<GstDataQueue**>(reinterpret_cast<std::uint8_t*>(pad) + sizeof(GstPad));
  if (!queue || !G_TYPE_CHECK_INSTANCE_TYPE(queue, GST_TYPE_DATA_QUEUE)) return std::nullopt;
  GstDataQueueSize level{};
  gst_data_queue_get_level(queue, &level);
  return level;
}

}  // namespace

std::optional<std::uint16_t> DecoderPadStream(GstPad* pad) {
  const std::string_view name = GST_OBJECT_NAME(pad) ? GST_OBJECT_NAME(pad) : "";
  if (!name.starts_with("src_")) return std::nullopt;
  std::uint16_t stream = 0;
  const auto [end, error] = std::from_chars(name.data() + 4, name.data() + name.size(), stream);
  if (error != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return stream;
}

bool ReceiveBacklog::Admit(GstElement* decoder, std::span<const std::uint8_t> packet) {
  // Only packets of new data and acknowledgements are dropped: the peer's control chunks (an abort, a stream reset)
  // are not sent again, and data that was sent again passes, so that no message is dropped twice.
  constexpr std::size_t kCommonHeader = 12;
  bool hasData = false;
  std::optional<std::uint32_t> highest;
  bool onlyNew = true;
  {
    std::lock_guard lock(mutex_);
    for (std::size_t at = kCommonHeader; at + 4 <= packet.size();) {
      const std::uint8_t type = packet[at];
      const std::size_t length = (std::size_t{packet[at + 2]} << 8) | packet[at + 3];
      if (length < 4 || at + length > packet.size()) return true;  // the decoder judges what it cannot parse
      if (type == kData || type == kIData) {
        if (length < 8) return true;
        hasData = true;
        const std::uint32_t tsn = ReadU32(&packet[at + 4]);
        if (highestTsn_ && !TsnAfter(tsn, *highestTsn_)) onlyNew = false;
        if (!highest || TsnAfter(tsn, *highest)) highest = tsn;
      } else if (type != kSack && type != kNrSack && type != kPad && type != kForwardTsn && type != kIForwardTsn) {
        return true;
      }
      at += (length + 3) & ~std::size_t{3};
    }
    if (!hasData) return true;
    if (!highestTsn_ || TsnAfter(*highest, *highestTsn_)) highestTsn_ = highest;
    if (!onlyNew) return true;
  }

  bool over = false;
  GST_OBJECT_LOCK(decoder);
  for (GList* item = GST_ELEMENT(decoder)->srcpads; item && !over; item = item->next) {
    auto* pad = GST_PAD(item->data);
    const auto level = DecoderQueueLevel(pad);
    const auto stream = DecoderPadStream(pad);
    if (!level || !stream) continue;
    std::lock_guard lock(mutex_);
    const auto passing = passing_.find(*stream);
    const std::size_t messages = level->visible + (passing == passing_.end() ? 0 : passing->second);
    over = messages >= kMaxBacklogMessages || level->bytes >= kMaxBacklogBytes;
  }
  GST_OBJECT_UNLOCK(decoder);
  if (!over) return true;
  std::uint64_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    dropped = ++dropped_;
  }
  if (dropped % 1000 == 1) {
    log::Printf("⚠️ WebRTC: data channel messages come faster than they are handled, {} SCTP packets dropped",
                dropped);
  }
  return false;
}

void ReceiveBacklog::Decoded(GstPad* pad, GstBuffer* buffer) {
  const GstSctpReceiveMeta* meta = gst_sctp_buffer_get_receive_meta(buffer);
  const auto stream = DecoderPadStream(pad);
  if (!meta || meta->ppid == kChannelControl || !stream) return;
  std::lock_guard lock(mutex_);
  ++passing_[*stream];
}

void ReceiveBacklog::Taken(int stream) {
  std::lock_guard lock(mutex_);
  const auto passing = passing_.find(static_cast<std::uint16_t>(stream));
  if (stream < 0 || passing == passing_.end() || passing->second == 0) return;
  --passing->second;
}

void ReceiveBacklog::Forget(GstPad* pad) {
  const auto stream = DecoderPadStream(pad);
  if (!stream) return;
  std::lock_guard lock(mutex_);
  passing_.erase(*stream);
}

}  // namespace dravonik::rtc::gst

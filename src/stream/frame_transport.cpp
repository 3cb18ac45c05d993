/*
 * Turns one frame payload into data channel messages. Both public senders go through sendPayload,
 * which takes an id, picks an open channel, and then sends the payload whole or cuts it into
 * chunks, built one after another in a single reused buffer. A refused message ends the frame, and
 * its error is returned.
 */
#include "stream/frame_transport.h"

#include <algorithm>
#include <cstring>

namespace dravonik::stream {
namespace {

// Copies payload bytes [offset, offset + length) of `prefix` followed by `body` to `out`.
void copyRange(std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> body, std::size_t offset,
               std::size_t length, std::uint8_t* out) {
  // With the 4-byte marker as prefix, chunk 0 takes 4 bytes from it and 59996 from the start of
  // body; chunk 1, at offset 60000, reads body from 59996.
  if (offset < prefix.size()) {
    const std::size_t n = std::min(length, prefix.size() - offset);
    std::memcpy(out, prefix.data() + offset, n);
    out += n;
    length -= n;
    offset = 0;
  } else {
    offset -= prefix.size();
  }
  if (length > 0) std::memcpy(out, body.data() + offset, length);
}

}  // namespace

FrameTransport::FrameTransport(std::function<FrameChannels()> channels, std::uint16_t lastFrameID)
    : channels_(std::move(channels)), frameID_(lastFrameID) {}

Result<> FrameTransport::sendFrameChunked(std::span<const std::uint8_t> payload) { return sendPayload({}, payload); }

Result<> FrameTransport::sendFullFrame(std::span<const std::uint8_t> jpeg) {
  return sendPayload(std::span<const std::uint8_t>(kFullFrameMarker), jpeg);
}

Result<> FrameTransport::sendPayload(std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> body) {
  const std::uint16_t id = ++frameID_;

  // Asked once per frame, and the copy holds the pointers, so all chunks of a frame go to the same
  // channel.
  const FrameChannels channels = channels_();
  const std::shared_ptr<rtc::DataChannel>& channel =
      rtc::IsOpen(channels.video) ? channels.video : channels.dataChannel;
  if (!rtc::IsOpen(channel)) return Fail("no channel available for sending");

  const std::size_t size = prefix.size() + body.size();
  // The marker counts towards the size: a full frame goes out whole up to a JPEG of 59996 bytes.
  if (size <= kChunkDataSize) {
    if (prefix.empty()) return channel->Send(body);
    std::uint8_t* message = buffer();
    copyRange(prefix, body, 0, size, message);
    return channel->Send(std::span<const std::uint8_t>(message, size));
  }

  // Rounds up: 60001 bytes need 2 chunks, and 120000 bytes need exactly 2.
  const std::size_t count = (size + kChunkDataSize - 1) / kChunkDataSize;
  if (count > kMaxChunks) {
    return Failf("frame too large: {} bytes need {} chunks, at most {} fit the format", size, count, kMaxChunks);
  }
  std::uint8_t* message = buffer();
  // The header bytes set here hold for the whole frame; the loop rewrites only the index in byte
  // 3.
  message[0] = kChunkMarker;
  message[1] = static_cast<std::uint8_t>(id >> 8);
  message[2] = static_cast<std::uint8_t>(id & 0xFF);
  message[4] = static_cast<std::uint8_t>(count & 0xFF);
  for (std::size_t index = 0; index < count; ++index) {
    const std::size_t offset = index * kChunkDataSize;
    const std::size_t length = std::min(kChunkDataSize, size - offset);
    message[3] = static_cast<std::uint8_t>(index & 0xFF);
    copyRange(prefix, body, offset, length, message + kChunkHeaderSize);
    if (auto sent = channel->Send(std::span<const std::uint8_t>(message, kChunkHeaderSize + length)); !sent) {
      return sent;
    }
  }
  return {};
}

std::uint8_t* FrameTransport::buffer() {
  // Not cleared: every message overwrites the bytes it sends.
  if (buffer_ == nullptr) buffer_.reset(new std::uint8_t[kChunkHeaderSize + kChunkDataSize]);
  return buffer_.get();
}

}  // namespace dravonik::stream

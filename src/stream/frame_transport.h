#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "base/error.h"
#include "rtc/rtc.h"

// JPEG frames on the data channels. A frame payload is a JPEG (a plain frame) or the marker 01 00 00 00 followed by
// a JPEG (a full frame). A payload of up to 60000 bytes goes out as one message, unchanged; a larger one as chunk
// messages: FE, frame id high byte, frame id low byte, chunk index, chunk count, then up to 60000 bytes of the
// payload. The controller tells the kinds apart by the first byte (FE chunk, FF plain JPEG, 01 full frame).
namespace dravonik::stream {

inline constexpr std::size_t kChunkDataSize = 60000;
inline constexpr std::size_t kChunkHeaderSize = 5;
inline constexpr std::uint8_t kChunkMarker = 0xFE;
// The chunk index and count are single bytes.
inline constexpr std::size_t kMaxChunks = 255;
inline constexpr std::size_t kMaxPayloadSize = kMaxChunks * kChunkDataSize;
inline constexpr std::uint8_t kFullFrameMarker[4] = {0x01, 0x00, 0x00, 0x00};

// The two channels that can carry frames, as they are at the moment of asking (either may be none).
struct FrameChannels {
  std::shared_ptr<rtc::DataChannel> video;        // preferred while open
  std::shared_ptr<rtc::DataChannel> dataChannel;  // the default data channel
};

// Sends frames and numbers them. Used by the streaming thread only; the channels are read through `channels` for
// every frame, so a channel that opens, closes or is replaced between frames is seen at the next one.
class FrameTransport {
 public:
  // Numbering goes on from `lastFrameID`, the id of the last frame an earlier transport sent.
  explicit FrameTransport(std::function<FrameChannels()> channels, std::uint16_t lastFrameID = 0);

  // Sends one frame payload. Every call uses up a frame id (also when it fails); the first frame has id 1 and after
  // 65535 comes 0. Fails with "no channel available for sending" when neither channel is open, with the send's error
  // when a message is refused (later chunks are not sent), and before sending anything when the payload needs more
  // chunks than the format can count.
  Result<> sendFrameChunked(std::span<const std::uint8_t> payload);

  // Sends a JPEG as a full frame: the 4-byte marker, then the JPEG, as one payload.
  Result<> sendFullFrame(std::span<const std::uint8_t> jpeg);

  // The id of the last frame sent or attempted; 0 before the first.
  std::uint16_t frameID() const { return frameID_; }

 private:
  // The payload is `prefix` followed by `body`; chunks are cut from the two without joining them first, so every
  // byte is copied once at most.
  Result<> sendPayload(std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> body);

  // Room for the largest message (a chunk), reused for every message that has to be built.
  std::uint8_t* buffer();

  std::function<FrameChannels()> channels_;
  std::uint16_t frameID_ = 0;
  std::unique_ptr<std::uint8_t[]> buffer_;
};

}  // namespace dravonik::stream

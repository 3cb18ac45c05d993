#pragma once

// Keeps a peer that sends data channel messages faster than the agent takes them from growing the agent's memory.
// webrtcbin's SCTP decoder queues every received message per stream without a bound, and its data channels hand each
// one to webrtcbin's own task queue before the message signal: a flood of messages, even ones the agent throws away
// at once, piles up there. Past a bound, SCTP packets with new data are dropped before the decoder, as if they were
// lost on the way: the peer sends them again later and slows down, and no message is lost.
#include <gst/gst.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>

namespace dravonik::rtc::gst {

class ReceiveBacklog {
 public:
  // Whether an SCTP packet that reaches the decoder is let through. `decoder` is the decoder element.
  bool Admit(GstElement* decoder, std::span<const std::uint8_t> packet);
  // A message left the decoder on one of its stream pads.
  void Decoded(GstPad* pad, GstBuffer* buffer);
  // The channel of `stream` got a message from its message signal.
  void Taken(int stream);
  // The stream's pad went away (the stream was reset), and with it what its queue held.
  void Forget(GstPad* pad);

 private:
  std::mutex mutex_;
  std::map<std::uint16_t, std::size_t> passing_;  // per stream: decoded, not yet taken
  std::optional<std::uint32_t> highestTsn_;       // of the data seen so far, dropped or not
  std::uint64_t dropped_ = 0;
};

// The SCTP stream of one of the decoder's pads ("src_<stream>").
std::optional<std::uint16_t> DecoderPadStream(GstPad* pad);

}  // namespace dravonik::rtc::gst

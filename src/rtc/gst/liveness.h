#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

namespace dravonik::rtc::gst {

// When what was sent got no answer: written by the senders and the receive probe, read by the connection's check.
// Whether the peer still answers, and how fast. Every send starts waiting for an answer unless one is awaited
// already; the peer's next packet of any kind ends the wait. The waits are a round-trip estimate: the peer
// acknowledges data at once (a lone small message may wait for a delayed acknowledgement), and a packet it sent on
// its own before ours arrived makes one wait too short, so the estimate is the median of the recent waits.
class Liveness {
 public:
  std::atomic<std::int64_t> firstUnanswered{0};  // steady clock, nanoseconds; 0 when all was answered

  void Sent();
  void Received();
  // Forgets a wait in progress (the connection just came up).
  void Reset() { firstUnanswered.store(0, std::memory_order_relaxed); }
  // The median of the recent waits; none before the first answer.
  std::optional<double> ResponseTimeSeconds() const;

 private:
  mutable std::mutex mutex_;  // the samples
  std::array<std::int64_t, 15> waits_{};
  std::size_t count_ = 0;
  std::size_t next_ = 0;
};

}  // namespace dravonik::rtc::gst

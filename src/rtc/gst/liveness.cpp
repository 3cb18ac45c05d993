// Noticing a peer that no longer answers: what was sent waits for the peer's next packet, and a connected connection
// checks every kSilenceCheckPeriod whether that wait has grown past kPeerResponseLimit.
#include "rtc/gst/liveness.h"

#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "rtc/gst/event_loop.h"
#include "rtc/gst/internal.h"

namespace dravonik::rtc::gst {
namespace {

// A silence is noticed at the first check after the limit is reached, so the failure can come
// about one period late, or later when other tasks hold up the event thread.
constexpr auto kSilenceCheckPeriod = std::chrono::milliseconds(250);

std::int64_t SteadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Only a value of 0 is replaced, so the wait counts from the oldest unanswered send: sends at 100
// and 150 with an answer at 180 give 80, not 30.
void Liveness::Sent() {
  std::int64_t none = 0;
  firstUnanswered.compare_exchange_strong(none, SteadyNow(), std::memory_order_relaxed);
}

void Liveness::Received() {
  // Taking and clearing the start in one exchange means that two threads receiving at once cannot
  // both record the same wait.
  const std::int64_t first = firstUnanswered.exchange(0, std::memory_order_relaxed);
  if (first == 0) return;
  const std::int64_t now = SteadyNow();
  std::lock_guard lock(mutex_);
  waits_[next_] = now - first;
  next_ = (next_ + 1) % waits_.size();
  count_ = std::min(count_ + 1, waits_.size());
}

std::optional<double> Liveness::ResponseTimeSeconds() const {
  std::array<std::int64_t, 15> waits;
  std::size_t count = 0;
  {
    std::lock_guard lock(mutex_);
    waits = waits_;
    count = count_;
  }
  if (count == 0) return std::nullopt;
  // Until the ring has wrapped, the filled slots are the first `count` ones, so the range holds
  // real samples only. With an even count the upper middle one is taken: 10, 20, 30 and 40 ms give
  // index 2, reported as 0.03.
  const auto middle = waits.begin() + static_cast<std::ptrdiff_t>(count / 2);
  std::nth_element(waits.begin(), middle, waits.begin() + static_cast<std::ptrdiff_t>(count));
  return static_cast<double>(*middle) / 1e9;
}

void Core::OnPacketReceived() { liveness_->Received(); }

void Core::ScheduleSilenceCheck() {
  std::weak_ptr<Core> weak = weak_from_this();
  EventLoop::Instance().PostAfter(kSilenceCheckPeriod, [weak] {
    if (auto core = weak.lock()) core->CheckSilence();
  });
}

void Core::CheckSilence() {
  std::lock_guard lock(mutex_);
  if (closing_ || ended_) return;
  const std::int64_t since = liveness_->firstUnanswered.load(std::memory_order_relaxed);
  const auto unanswered = std::chrono::nanoseconds(since == 0 ? 0 : SteadyNow() - since);
  // Without a receive probe no answer could ever be seen and a healthy connection would look
  // silent, so nothing is judged until one is in place.
  if (receiving_ && unanswered >= kPeerResponseLimit) {
    log::Printf("⚠️ WebRTC: no answer from the peer for {:.1f} s after sending, connection failed",
                std::chrono::duration<double>(unanswered).count());
    ReportIceState(IceConnectionState::Failed, false);
    ReportState(PeerConnectionState::Failed, false);
    return;
  }
  // Each check arms the next one. The returns above do not, so the chain stops for good once the
  // connection has failed, ended or begun to close.
  ScheduleSilenceCheck();
}

}  // namespace dravonik::rtc::gst

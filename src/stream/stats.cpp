/*
 * Turns connection reports into a loss estimate and a round-trip time, and sends the stream's
 * figures to the controller. A background thread wakes once per period, fetches the current
 * connection's report and stores the results in atomics, which other threads can read without a
 * lock. The mutex and condition variable serve only to end the wait early.
 */
#include "stream/stats.h"

#include <algorithm>
#include <cmath>

#include "base/json.h"

namespace dravonik::stream {
namespace {

constexpr std::uint64_t kLossQueueStart = 4 * 1024 * 1024;
constexpr double kLossQueueFull = 16 * 1024 * 1024;
constexpr double kMaxLoss = 10;

}  // namespace

// For example, 8 MiB gives 8 / 16 x 10 = 5, and 32 MiB is held at 10.
double LossFromQueue(std::uint64_t bufferedAmount) {
  if (bufferedAmount <= kLossQueueStart) return 0;
  return std::min(static_cast<double>(bufferedAmount) / kLossQueueFull * 10, kMaxLoss);
}

void ConnectionStats::update(const rtc::StatsReport& report, std::uint64_t bufferedAmount) {
  for (const rtc::DataChannelStats& entry : report.dataChannels) {
    // The counter is kept in 32 bits and wraps like one.
    const auto sent = static_cast<std::uint32_t>(entry.messagesSent);
    const std::uint32_t last = lastPacketsSent_;
    // A counter that stood still or wrapped to a lower value leaves the previous estimate in
    // place.
    if (last != 0 && sent > last) lossPct_ = LossFromQueue(bufferedAmount);
    lastPacketsSent_ = sent;
  }
  std::chrono::nanoseconds rtt{0};
  // Converting NaN or infinity to an integer duration would be undefined, so such values count as
  // no measurement.
  if (report.roundTripTimeSeconds && std::isfinite(*report.roundTripTimeSeconds) && *report.roundTripTimeSeconds > 0) {
    rtt = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(*report.roundTripTimeSeconds));
  }
  lastRTT_ = rtt.count();
}

StatsCollector::StatsCollector(ConnectionStats& stats, StatsSources sources)
    : stats_(stats), sources_(std::move(sources)) {}

void StatsCollector::Start(std::function<bool()> streaming, std::chrono::milliseconds period) {
  // Joins an earlier task first: assigning to a std::thread that is still joinable terminates the
  // program.
  Stop();
  {
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }
  thread_ = std::thread([this, streaming = std::move(streaming), period] {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        if (wake_.wait_for(lock, period, [this] { return stopping_; })) return;
      }
      if (!streaming()) return;
      collectOnce();
    }
  });
}

void StatsCollector::Stop() {
  if (!thread_.joinable()) return;
  {
    // Setting the flag under the mutex keeps the wake-up from falling between the task's check and
    // its wait.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void StatsCollector::collectOnce() {
  // The local shared pointer keeps the connection alive during the call.
  const std::shared_ptr<rtc::PeerConnection> connection = sources_.peerConnection();
  if (connection == nullptr) return;
  const auto report = connection->GetStats();
  if (!report) return;  // tried again at the next tick
  const std::shared_ptr<rtc::DataChannel> channel = sources_.dataChannel();
  stats_.update(*report, channel != nullptr ? channel->BufferedAmount() : 0);
}

Result<std::string> EncodeStatsMessage(const StatsMessage& message) {
  const Json value = {{"type", "stats"},        {"fps", message.fps},   {"quality", message.quality},
                      {"scale", message.scale}, {"mode", message.mode}, {"rtt", message.rtt},
                      {"cpu", message.cpu}};
  return EncodeJSON(value);
}

void sendStats(const std::shared_ptr<rtc::DataChannel>& dataChannel, const StatsMessage& message) {
  if (dataChannel == nullptr || dataChannel->State() != rtc::DataChannelState::Open) return;
  const auto text = EncodeStatsMessage(message);
  if (!text) return;
  (void)dataChannel->Send(std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
}

}  // namespace dravonik::stream

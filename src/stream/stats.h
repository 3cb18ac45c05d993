#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "rtc/rtc.h"

// Connection statistics: the congestion estimate and round-trip time the streaming loop adapts to, the task that
// refreshes them beside a streaming run, and the statistics message the controller receives.
namespace dravonik::stream {

// Figures taken from the connection's statistics reports. Written by the statistics task, read by the streaming
// thread; they keep their values across sessions.
class ConnectionStats {
 public:
  // One report: when a data channel's message counter moved forward relative to the previous data-channel entry
  // seen, the loss estimate follows the default data channel's send queue (`bufferedAmount`, 0 without that
  // channel): 0 up to 4 MiB, then rising linearly to 10 % at 16 MiB and staying there. The very first entry only
  // records its counter. The round-trip time is the report's, or 0 when the report has none.
  void update(const rtc::StatsReport& report, std::uint64_t bufferedAmount);

  double lossPct() const { return lossPct_; }
  std::uint32_t lastPacketsSent() const { return lastPacketsSent_; }
  std::chrono::nanoseconds lastRTT() const { return std::chrono::nanoseconds(lastRTT_.load()); }

 private:
  std::atomic<std::uint32_t> lastPacketsSent_{0};
  std::atomic<double> lossPct_{0};
  std::atomic<std::chrono::nanoseconds::rep> lastRTT_{0};
};

// The loss estimate for a send queue of `bufferedAmount` bytes.
double LossFromQueue(std::uint64_t bufferedAmount);

// Where the statistics task finds the connection; both are read fresh at every tick.
struct StatsSources {
  std::function<std::shared_ptr<rtc::PeerConnection>()> peerConnection;  // none while there is no connection
  std::function<std::shared_ptr<rtc::DataChannel>()> dataChannel;        // the default data channel, or none
};

// collectStats: refreshes a ConnectionStats every period (2 s) while a streaming run goes on. The task ends by
// itself at the first tick that finds `streaming` false, or at once on Stop; the owner joins it (the destructor
// does too).
class StatsCollector {
 public:
  StatsCollector(ConnectionStats& stats, StatsSources sources);
  StatsCollector(const StatsCollector&) = delete;
  StatsCollector& operator=(const StatsCollector&) = delete;
  ~StatsCollector() { Stop(); }

  void Start(std::function<bool()> streaming, std::chrono::milliseconds period = std::chrono::seconds(2));
  void Stop();

  // One tick: fetches the report of the current connection, if any, and updates the figures.
  void collectOnce();

 private:
  ConnectionStats& stats_;
  StatsSources sources_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// The figures of one statistics message.
struct StatsMessage {
  int fps = 0;
  int quality = 0;
  std::string mode;      // the stream mode's text
  std::int64_t rtt = 0;  // whole milliseconds
  double scale = 0;      // 1 = full size
  double cpu = 0;        // percent
};

// {"cpu":…,"fps":…,"mode":…,"quality":…,"rtt":…,"scale":…,"type":"stats"}
Result<std::string> EncodeStatsMessage(const StatsMessage& message);

// Sends the message as a binary message on the default data channel when it is open; sends nothing when it cannot be
// encoded. Send errors are ignored: the next one follows within a second.
void sendStats(const std::shared_ptr<rtc::DataChannel>& dataChannel, const StatsMessage& message);

}  // namespace dravonik::stream

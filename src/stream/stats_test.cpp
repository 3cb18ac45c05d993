/*
 * Checks how queue sizes and counters become figures, how a background collector keeps them fresh,
 * and what goes out as a stats message. Reports from reportOf are fed straight into
 * ConnectionStats in the first tests and come back through a fake connection in the collector
 * test, so both rest on the same arithmetic. The collector test runs a second thread: what both
 * threads touch is atomic or under a mutex, and the test waits for counters to move before it
 * reads the figures.
 */
#include "stream/stats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <thread>

#include "tests/fakes/fake_data_channel.h"
#include "tests/support/finishes_within.h"

namespace dravonik::stream {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1024 * 1024;

// Builds one open channel per counter, in the given order, which matters because the counters are
// compared in sequence. Leaving out `rtt` yields a report without a round-trip time, which is not
// the same as one of 0.
rtc::StatsReport reportOf(std::vector<std::uint64_t> counters, std::optional<double> rtt = std::nullopt) {
  rtc::StatsReport report;
  for (const std::uint64_t sent : counters)
    report.dataChannels.push_back({"data", rtc::DataChannelState::Open, sent, 0});
  report.roundTripTimeSeconds = rtt;
  return report;
}

// The expected curve is 0 up to and including 4 MiB, then 10 * buffered / 16 MiB, and 10 from 16
// MiB on. So 6 MiB gives 10 * 6 / 16 = 3.75, while 4 MiB gives 0 and not 2.5.
TEST(ConnectionStats, LossFollowsTheSendQueue) {
  struct Case {
    std::uint64_t buffered;
    double loss;
  };
  // One byte below 16 MiB must still lie on the slope, and the largest 64-bit value must stay at
  // 10 instead of wrapping around in the arithmetic.
  const Case cases[] = {{0, 0},           {2 * kMiB, 0},   {4 * kMiB, 0},
                        {6 * kMiB, 3.75}, {8 * kMiB, 5},   {16 * kMiB - 1, 10.0 * (16 * kMiB - 1) / (16 * kMiB)},
                        {16 * kMiB, 10},  {32 * kMiB, 10}, {UINT64_MAX, 10}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(LossFromQueue(c.buffered), c.loss) << c.buffered;
}

TEST(ConnectionStats, LossIsComputedOnlyWhenACounterMovedForward) {
  ConnectionStats stats;
  // The first entry only records its counter.
  stats.update(reportOf({40}), 32 * kMiB);
  // A queue of 32 MiB would give 10, so 0 shows that nothing was computed.
  EXPECT_EQ(stats.lossPct(), 0);
  EXPECT_EQ(stats.lastPacketsSent(), 40u);

  // 41 is above 40, so the loss is computed from this queue: 10 * 8 / 16 = 5.
  stats.update(reportOf({41}), 8 * kMiB);
  EXPECT_EQ(stats.lossPct(), 5);
  // A counter that did not grow leaves the figure as it is.
  stats.update(reportOf({41}), 32 * kMiB);
  EXPECT_EQ(stats.lossPct(), 5);
  // A report without channels offers no counter to compare, so the 5 stays although the queue
  // would give 10.
  stats.update(reportOf({}), 32 * kMiB);
  EXPECT_EQ(stats.lossPct(), 5);
  // The counter grows again and 2 MiB is below the threshold, so this 0 is a computed figure that
  // replaces the 5.
  stats.update(reportOf({50}), 2 * kMiB);
  EXPECT_EQ(stats.lossPct(), 0);

  // Several channels are compared with each other in the report's order: 3 after 50 computes nothing, 900 after 3
  // does; the last entry's counter is kept.
  stats.update(reportOf({3, 900}), 16 * kMiB);
  EXPECT_EQ(stats.lossPct(), 10);
  EXPECT_EQ(stats.lastPacketsSent(), 900u);
  // 901 is above the kept 900, so the loss is computed and drops to 0. The 5 that follows is not
  // above 901 and computes nothing, yet it becomes the kept counter.
  stats.update(reportOf({901, 5}), 4 * kMiB);
  EXPECT_EQ(stats.lossPct(), 0);
  EXPECT_EQ(stats.lastPacketsSent(), 5u);
}

// Seconds become a duration: 0.0425 s is 42500 us. Unlike the loss, the round-trip time does not
// keep its last figure: a missing or negative value sets it back to 0.
TEST(ConnectionStats, RoundTripTimeFromTheReport) {
  ConnectionStats stats;
  EXPECT_EQ(stats.lastRTT(), 0ns);
  stats.update(reportOf({}, 0.0425), 0);
  EXPECT_EQ(stats.lastRTT(), 42500us);
  stats.update(reportOf({}), 0);
  EXPECT_EQ(stats.lastRTT(), 0ns);
  stats.update(reportOf({}, -1.0), 0);
  EXPECT_EQ(stats.lastRTT(), 0ns);
}

// A connection that only answers statistics requests.
class StatsOnlyConnection : public rtc::PeerConnection {
 public:
  Result<> AddTrack(std::shared_ptr<rtc::VideoTrack>) override { return {}; }
  Result<> SetRemoteDescription(rtc::SessionDescription) override { return {}; }
  Result<rtc::SessionDescription> CreateAnswer() override { return rtc::SessionDescription{}; }
  Result<> SetLocalDescription(rtc::SessionDescription) override { return {}; }
  std::optional<rtc::SessionDescription> LocalDescription() const override { return std::nullopt; }
  Result<> AddIceCandidate(rtc::IceCandidate) override { return {}; }
  void OnIceCandidate(std::function<void(const rtc::IceCandidate&)>) override {}
  void OnConnectionStateChange(std::function<void(rtc::PeerConnectionState)>) override {}
  void OnIceConnectionStateChange(std::function<void(rtc::IceConnectionState)>) override {}
  void OnDataChannel(std::function<void(std::shared_ptr<rtc::DataChannel>)>) override {}
  void Close() override {}
  rtc::PeerConnectionState ConnectionState() const override { return rtc::PeerConnectionState::Connected; }
  rtc::IceConnectionState IceState() const override { return rtc::IceConnectionState::Connected; }

  // Odd calls succeed and even calls fail. The call number doubles as the packet counter, so
  // successes report 1, 3, 5 and the counter grows from each success to the next.
  Result<rtc::StatsReport> GetStats() override {
    const int call = ++calls;
    if (call % 2 == 0) return Fail("stats unavailable");  // a failing request is tried again at the next tick
    return reportOf({static_cast<std::uint64_t>(call)}, 0.05);
  }

  // Raised on the collector's thread while the test reads it.
  std::atomic<int> calls{0};
};

// Waits (up to 10 s) until `done` holds.
template <typename Condition>
bool eventually(Condition done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  // Asks once more after the loop, so a condition that came true during the last sleep still
  // counts.
  return done();
}

TEST(StatsCollector, RefreshesTheFiguresWhileStreaming) {
  const auto connection = std::make_shared<StatsOnlyConnection>();
  const auto channel = std::make_shared<FakeDataChannel>("data");
  // Half of 16 MiB, which makes the expected loss 5.
  channel->SetBufferedAmount(8 * kMiB);
  std::mutex mutex;  // the sources are read on the collector's thread
  std::shared_ptr<rtc::PeerConnection> current;

  ConnectionStats stats;
  // The sources capture the mutex, the connection pointer and the channel by reference. These are
  // declared before the collector and therefore outlive it.
  StatsCollector collector(stats, {[&] {
                                     std::lock_guard lock(mutex);
                                     return current;
                                   },
                                   [&] { return std::static_pointer_cast<rtc::DataChannel>(channel); }});
  std::atomic<bool> streaming{true};
  std::atomic<int> streamingReads{0};
  std::atomic<bool> sawEnd{false};
  collector.Start(
      [&] {
        // Counted before the flag is read, so once sawEnd is set the count already includes the
        // read that found streaming over.
        ++streamingReads;
        const bool on = streaming;
        if (!on) sawEnd = true;
        return on;
      },
      5ms);

  // Without a connection there is nothing to ask.
  ASSERT_TRUE(eventually([&] { return streamingReads >= 3; }));
  EXPECT_EQ(connection->calls, 0);

  {
    std::lock_guard lock(mutex);
    current = connection;
  }
  // The third call is the second success, and its counter 3 after 1 lets the loss be computed. The
  // call count rises on entry, before the report is used, so waiting for only three could read the
  // figures too early.
  ASSERT_TRUE(eventually([&] { return connection->calls >= 4; }));
  EXPECT_EQ(stats.lossPct(), 5);
  EXPECT_EQ(stats.lastRTT(), 50ms);

  // The task ends at the first tick that finds streaming over.
  streaming = false;
  ASSERT_TRUE(eventually([&] { return sawEnd.load(); }));
  const int reads = streamingReads;
  const int calls = connection->calls;
  // Six periods of 5 ms, enough for a task that was still running to show up in the counts.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(streamingReads, reads) << "the task went on after streaming ended";
  EXPECT_EQ(connection->calls, calls);
  collector.Stop();
}

TEST(StatsCollector, StopEndsAWaitingTask) {
  // A period far longer than the limit: Stop and the destructor must not wait for the tick.
  const auto stats = std::make_shared<ConnectionStats>();
  auto collector =
      std::make_shared<StatsCollector>(*stats, StatsSources{[] { return nullptr; }, [] { return nullptr; }});
  // The lambda holds the only reference to the collector, so the reset below really runs the
  // destructor. It is mutable because reset changes the captured pointer.
  EXPECT_TRUE(FinishesWithin(5s, [stats, collector = std::move(collector)]() mutable {
    collector->Start([] { return true; }, 1h);
    collector->Stop();
    // Starting again after Stop must work, and this second task is left waiting for the destructor
    // to end.
    collector->Start([] { return true; }, 1h);
    collector.reset();  // the destructor stops and joins it
  }));
}

// The keys come out in alphabetical order, not in the order of the struct's fields, and whole
// numbers lose their fraction: a scale of 1.0 is written as 1.
TEST(StatsMessage, Bytes) {
  EXPECT_EQ(*EncodeStatsMessage({20, 65, "active-tiles", 42, 0.75, 12.5}),
            R"({"cpu":12.5,"fps":20,"mode":"active-tiles","quality":65,"rtt":42,"scale":0.75,"type":"stats"})");
  EXPECT_EQ(*EncodeStatsMessage({2, 85, "idle-tiles", 0, 1.0, 0}),
            R"({"cpu":0,"fps":2,"mode":"idle-tiles","quality":85,"rtt":0,"scale":1,"type":"stats"})");
  EXPECT_EQ(*EncodeStatsMessage({25, 70, "h264", 0, 0.85, 33.333333333333336}),
            R"({"cpu":33.333333333333336,"fps":25,"mode":"h264","quality":70,"rtt":0,"scale":0.85,"type":"stats"})");
}

TEST(StatsMessage, SentBinaryOnAnOpenDefaultChannelOnly) {
  const StatsMessage message{20, 65, "active-tiles", 0, 0.75, 10};
  const auto channel = std::make_shared<FakeDataChannel>("data");
  sendStats(channel, message);
  const auto messages = channel->Messages();
  ASSERT_EQ(messages.size(), 1u);
  const auto& sent = messages[0];
  EXPECT_FALSE(sent.isText);
  EXPECT_EQ(std::string(sent.data.begin(), sent.data.end()), *EncodeStatsMessage(message));

  // What cannot be encoded is not sent.
  sendStats(channel, {20, 65, "active-tiles", 0, 0.75, std::nan("")});
  // NaN has no JSON form. The count stays at 1, so the message was dropped before any send was
  // tried.
  EXPECT_EQ(channel->SendAttempts(), 1u);

  // A failing send is ignored.
  channel->FailFromSend(1);
  sendStats(channel, message);
  EXPECT_EQ(channel->SendAttempts(), 2u);

  channel->SetState(rtc::DataChannelState::Closed);
  sendStats(channel, message);
  // Still 2: on a closed channel no send is even attempted.
  EXPECT_EQ(channel->SendAttempts(), 2u);
  // A null channel must be tolerated; reaching the end of the test is the check.
  sendStats(nullptr, message);
}

}  // namespace
}  // namespace dravonik::stream

// The rtc module against an independent peer (aiortc, tests/e2e/rtc_peer.py), inside a loopback-only network
// namespace (scripts/netns-run).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "rtc/rtc.h"
#include "tests/support/aiortc_peer.h"
#include "tests/support/handles.h"
#ifdef _WIN32
// After the peer's windows.h.
#include <psapi.h>
#include <tlhelp32.h>
#endif

namespace dravonik::rtc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// What the agent's side saw, written by the event thread and read by the test.
class Seen {
 public:
  template <typename F>
  void Change(F&& f) {
    {
      std::lock_guard lock(mutex_);
      f();
    }
    changed_.notify_all();
  }

  // Waits until `done` holds; false on time-out.
  bool Until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, done);
  }

  template <typename F>
  auto Read(F&& f) {
    std::lock_guard lock(mutex_);
    return f();
  }

  std::vector<PeerConnectionState> states;
  std::vector<IceConnectionState> iceStates;
  std::vector<IceCandidate> candidates;
  std::map<std::string, std::shared_ptr<DataChannel>> channels;
  std::map<std::string, int> opens;
  std::map<std::string, int> closes;
  std::map<std::string, std::vector<std::pair<std::vector<std::uint8_t>, bool>>> messages;
  int keyFrameRequests = 0;
  int lowEvents = 0;
  Clock::time_point ended{};  // first Disconnected or Failed

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

// One connection between the agent's side and an aiortc peer that offers channels with `labels`.
struct Pair {
  explicit Pair(const std::vector<std::string>& labels, bool connect = true) : peer(labels) {
    offer = peer.WaitForEvent("offer")["sdp"];
    auto created = PeerConnection::Create({});
    if (!created) throw std::runtime_error(created.error().text());
    pc = *created;
    track = *CreateVideoTrack();
    track->OnKeyFrameRequest([this] { seen.Change([&] { ++seen.keyFrameRequests; }); });
    if (auto added = pc->AddTrack(track); !added) throw std::runtime_error(added.error().text());
    Watch(*pc);
    if (!connect) return;
    if (auto set = pc->SetRemoteDescription({"offer", offer}); !set) throw std::runtime_error(set.error().text());
    auto created_answer = pc->CreateAnswer();
    if (!created_answer) throw std::runtime_error(created_answer.error().text());
    answer = created_answer->sdp;
    if (auto set = pc->SetLocalDescription(*created_answer); !set) throw std::runtime_error(set.error().text());
    peer.Send({{"cmd", "answer"}, {"sdp", answer}});
    for (std::size_t i = 0; i < labels.size(); ++i) peer.WaitForEvent("open");
    if (!seen.Until([&] { return seen.opens.size() == labels.size() && Has(PeerConnectionState::Connected); })) {
      throw std::runtime_error(seen.Read([&] {
        std::string states;
        for (auto state : seen.states) states += std::string(ToString(state)) + " ";
        states += "/ ice ";
        for (auto state : seen.iceStates) states += std::string(ToString(state)) + " ";
        return fmt::format("no connection with all channels open: {}/ {} channels open, {} local candidates", states,
                           seen.opens.size(), seen.candidates.size());
      }));
    }
  }

  void Watch(PeerConnection& connection) {
    connection.OnIceCandidate([this](const IceCandidate& candidate) {
      seen.Change([&] { seen.candidates.push_back(candidate); });
      peer.Send({{"cmd", "candidate"},
                 {"candidate", candidate.candidate},
                 {"sdpMid", candidate.sdpMid.value_or("")},
                 {"sdpMLineIndex", candidate.sdpMLineIndex.value_or(0)}});
    });
    connection.OnConnectionStateChange([this](PeerConnectionState state) {
      seen.Change([&] {
        seen.states.push_back(state);
        if ((state == PeerConnectionState::Disconnected || state == PeerConnectionState::Failed) &&
            seen.ended == Clock::time_point{}) {
          seen.ended = Clock::now();
        }
      });
    });
    connection.OnIceConnectionStateChange(
        [this](IceConnectionState state) { seen.Change([&] { seen.iceStates.push_back(state); }); });
    connection.OnDataChannel([this](std::shared_ptr<DataChannel> channel) {
      const std::string label = channel->Label();
      seen.Change([&] { seen.channels[label] = channel; });
      channel->OnOpen([this, label] { seen.Change([&] { ++seen.opens[label]; }); });
      channel->OnClose([this, label] { seen.Change([&] { ++seen.closes[label]; }); });
      channel->OnMessage([this, label](std::span<const std::uint8_t> data, bool isText) {
        seen.Change(
            [&] { seen.messages[label].emplace_back(std::vector<std::uint8_t>(data.begin(), data.end()), isText); });
      });
    });
  }

  bool Has(PeerConnectionState state) { return std::ranges::count(seen.states, state) > 0; }
  int Count(PeerConnectionState state) {
    return seen.Read([&] { return static_cast<int>(std::ranges::count(seen.states, state)); });
  }
  std::shared_ptr<DataChannel> Channel(const std::string& label) {
    return seen.Read([&] { return seen.channels.at(label); });
  }

  Seen seen;
  AiortcPeer peer;
  std::string offer;
  std::string answer;
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<VideoTrack> track;
};

std::vector<std::string> Lines(const std::string& sdp, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream stream(sdp);
  for (std::string line; std::getline(stream, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with(prefix)) lines.push_back(line);
  }
  return lines;
}

std::vector<std::uint8_t> Hex(const std::string& text) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) bytes.push_back(std::stoi(text.substr(i, 2), nullptr, 16));
  return bytes;
}

TEST(RtcPeer, AnswersWithOneH264CodecAndConnects) {
  Pair pair({"video", "control", "file", "other"});

  // aiortc offers VP8 and four H.264 variants; the answer keeps the one that fits, with the offer's payload type.
  std::smatch match;
  ASSERT_TRUE(std::regex_search(pair.offer, match,
                                std::regex(R"(a=fmtp:(\d+) [^\r\n]*packetization-mode=1;profile-level-id=42e01f)")))
      << pair.offer;
  const std::string offeredType = match[1];
  const auto video = Lines(pair.answer, "m=video");
  ASSERT_EQ(video.size(), 1u);
  EXPECT_TRUE(video[0].ends_with(" " + offeredType)) << video[0];  // exactly one payload type
  const auto rtpmap = Lines(pair.answer, "a=rtpmap:");
  ASSERT_EQ(rtpmap.size(), 1u) << pair.answer;
  EXPECT_EQ(rtpmap[0], "a=rtpmap:" + offeredType + " H264/90000");
  const auto fmtp = Lines(pair.answer, "a=fmtp:" + offeredType);
  ASSERT_EQ(fmtp.size(), 1u) << pair.answer;
  for (const char* parameter : {"packetization-mode=1", "profile-level-id=42e01f", "level-asymmetry-allowed=1"}) {
    EXPECT_NE(fmtp[0].find(parameter), std::string::npos) << fmtp[0];
  }
  EXPECT_NE(pair.answer.find("a=sendonly"), std::string::npos);
  ASSERT_TRUE(pair.pc->LocalDescription());
  EXPECT_EQ(pair.pc->LocalDescription()->type, "answer");

  // Local candidates name the answer's media ids.
  std::set<std::string> mids;
  for (const std::string& line : Lines(pair.answer, "a=mid:")) mids.insert(line.substr(6));
  pair.seen.Read([&] {
    EXPECT_FALSE(pair.seen.candidates.empty());
    for (const IceCandidate& candidate : pair.seen.candidates) {
      EXPECT_TRUE(mids.contains(candidate.sdpMid.value_or("-"))) << candidate.candidate;
      EXPECT_EQ(candidate.type(), "host") << candidate.candidate;
    }
    EXPECT_EQ(pair.seen.states.front(), PeerConnectionState::Connecting);
    EXPECT_TRUE(std::ranges::count(pair.seen.iceStates, IceConnectionState::Checking));
  });
  EXPECT_EQ(pair.pc->ConnectionState(), PeerConnectionState::Connected);

  // Every channel arrived open with its label; OnOpen, set inside OnDataChannel, ran once each.
  for (const char* label : {"video", "control", "file", "other"}) {
    EXPECT_EQ(pair.Channel(label)->State(), DataChannelState::Open) << label;
    EXPECT_EQ(pair.seen.Read([&] { return pair.seen.opens[label]; }), 1) << label;
  }
  // A callback set long after the channel opened still learns it, once.
  std::atomic<int> lateOpens = 0;
  pair.Channel("file")->OnOpen([&] { pair.seen.Change([&] { ++lateOpens; }); });
  pair.seen.Until([&] { return lateOpens == 1; }, 5s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(lateOpens, 1);
}

TEST(RtcPeer, DataChannelsCarryMessagesBothWaysAndCountWhatIsSent) {
  Pair pair({"control", "other"});
  auto control = pair.Channel("control");
  auto other = pair.Channel("other");

  // Agent to peer: binary and text, each as sent.
  std::vector<std::uint8_t> binary(1000);
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(control->Send(binary));
  ASSERT_TRUE(control->SendText("{\"type\":\"pong\"}"));
  auto received = pair.peer.WaitForEvent("message");
  EXPECT_EQ(received["label"], "control");
  EXPECT_EQ(received["size"], 1000);
  EXPECT_EQ(received["text"], false);
  EXPECT_EQ(Hex(received["head"]), std::vector<std::uint8_t>(binary.begin(), binary.begin() + 16));
  received = pair.peer.WaitForEvent("message");
  EXPECT_EQ(received["text"], true);
  EXPECT_EQ(received["size"], 15);

  // Peer to agent: binary up to the largest size and text, on the right channel with the right kind.
  pair.peer.Send({{"cmd", "send"}, {"label", "other"}, {"size", 65536}, {"count", 3}, {"fill", 0xAB}});
  pair.peer.Send({{"cmd", "send_text"}, {"label", "control"}, {"text", "ping"}});
  ASSERT_TRUE(pair.seen.Until(
      [&] { return pair.seen.messages["other"].size() == 3 && !pair.seen.messages["control"].empty(); }));
  pair.seen.Read([&] {
    for (const auto& [data, isText] : pair.seen.messages["other"]) {
      EXPECT_FALSE(isText);
      EXPECT_EQ(data, std::vector<std::uint8_t>(65536, 0xAB));
    }
    EXPECT_TRUE(pair.seen.messages["control"][0].second);
    EXPECT_EQ(std::string(pair.seen.messages["control"][0].first.begin(), pair.seen.messages["control"][0].first.end()),
              "ping");
  });

  // A burst queues up and drains; the low-threshold callback reports the drain.
  other->SetBufferedAmountLowThreshold(65536);
  other->OnBufferedAmountLow([&] { pair.seen.Change([&] { ++pair.seen.lowEvents; }); });
  const std::vector<std::uint8_t> frame(60005, 0x5A);
  std::uint64_t peak = 0;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(other->Send(frame));
    peak = std::max(peak, other->BufferedAmount());
  }
  std::printf("buffered amount after a burst of 100 x 60005 bytes: %llu bytes\n",
              static_cast<unsigned long long>(peak));
  EXPECT_GT(peak, 60005u * 10);
  for (int i = 0; i < 100; ++i) {
    pair.peer.WaitFor([&](const json& event) { return event["event"] == "message" && event["size"] == 60005; });
  }
  EXPECT_EQ(other->BufferedAmount(), 0u);
  EXPECT_TRUE(pair.seen.Until([&] { return pair.seen.lowEvents > 0; }, 5s));

  // Too large for the peer: refused at once, not counted.
  EXPECT_FALSE(other->Send(std::vector<std::uint8_t>(65537)));

  auto stats = pair.pc->GetStats();
  ASSERT_TRUE(stats) << stats.error().text();
  ASSERT_EQ(stats->dataChannels.size(), 2u);
  std::map<std::string, DataChannelStats> byLabel;
  for (const auto& entry : stats->dataChannels) byLabel[entry.label] = entry;
  EXPECT_EQ(byLabel["control"].messagesSent, 2u);
  EXPECT_EQ(byLabel["control"].bytesSent, 1015u);
  EXPECT_EQ(byLabel["other"].messagesSent, 100u);
  EXPECT_EQ(byLabel["other"].bytesSent, 6000500u);
  EXPECT_EQ(byLabel["other"].state, DataChannelState::Open);
  EXPECT_EQ(other->MessagesSent(), 100u);
  // Without video the round-trip time is how fast the peer answers what was sent: loopback, well under a second.
  ASSERT_TRUE(stats->roundTripTimeSeconds);
  std::printf("data-channel round-trip estimate: %.4f s\n", *stats->roundTripTimeSeconds);
  EXPECT_LT(*stats->roundTripTimeSeconds, 1.0);

  // A closed channel refuses to send and reports its close once: when the peer has answered the stream reset. SCTP
  // sends a reset that went unanswered again after its retransmission time-out, which a lost packet of the burst can
  // have doubled up to its maximum of 60 s: the wait covers one such round.
  control->Close();
  ASSERT_TRUE(pair.seen.Until([&] { return pair.seen.closes["control"] == 1; }, 90s));
  EXPECT_EQ(control->State(), DataChannelState::Closed);
  EXPECT_FALSE(control->Send(binary));
  EXPECT_TRUE(other->Send(binary));
}

TEST(RtcPeer, H264SamplesReachThePeerAndItsKeyFrameRequestsComeBack) {
  Pair pair({"control"});
  EXPECT_FALSE(CreateVideoTrack().value()->WriteSample(std::vector<std::uint8_t>{0, 0, 0, 1, 0x09, 0x10}, 33ms))
      << "a track outside a connection takes no samples";

  pair.peer.Send({{"cmd", "h264"}, {"frames", 60}});
  std::vector<std::vector<std::uint8_t>> units;
  const json stream = pair.peer.WaitForEvent("h264");
  for (const auto& unit : stream["frames"]) units.push_back(Hex(unit));
  ASSERT_GE(units.size(), 60u);
  for (const auto& unit : units) {
    ASSERT_TRUE(pair.track->WriteSample(unit, 33ms));
    std::this_thread::sleep_for(10ms);
  }
  auto frames = pair.peer.WaitFor([](const json& event) { return event["event"] == "frames" && event["count"] >= 30; });
  EXPECT_EQ(frames["width"], 160);
  EXPECT_EQ(frames["height"], 120);

  pair.peer.Send({{"cmd", "pli"}});
  EXPECT_TRUE(pair.seen.Until([&] { return pair.seen.keyFrameRequests > 0; }, 10s));

  // The peer's receiver reports give the round-trip time.
  std::optional<double> rtt;
  for (int i = 0; i < 30 && !rtt; ++i) {
    auto stats = pair.pc->GetStats();
    ASSERT_TRUE(stats);
    rtt = stats->roundTripTimeSeconds;
    if (!rtt) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(rtt);
  std::printf("round-trip time: %.4f s\n", *rtt);
  EXPECT_GE(*rtt, 0.0);
  // A plausible figure: a peer that took longer to answer would have been taken for a lost one. (On loopback it is a
  // few milliseconds; a busy machine stretches how soon the Python peer answers.)
  EXPECT_LT(*rtt, std::chrono::duration<double>(rtc::kPeerResponseLimit).count());
}

// Sends a small message on the channel every 250 ms, as the agent's streaming does, until it is destroyed.
class Ticker {
 public:
  explicit Ticker(std::shared_ptr<DataChannel> channel)
      : thread_([this, channel] {
          std::unique_lock lock(mutex_);
          while (!stop_.wait_for(lock, 250ms, [this] { return stopping_; }))
            (void)channel->Send(std::vector<std::uint8_t>(8));
        }) {}
  ~Ticker() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    stop_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::thread thread_;
};

// How the peer goes away, and a generous bound on noticing it (the goals are 2 s and 10 s; see the printed figures).
struct Loss {
  const char* name;
  std::function<void(AiortcPeer&)> act;
  std::chrono::seconds bound;
};

TEST(RtcPeer, PeerLossIsNoticed) {
  {
    // A live peer is not taken for a lost one, neither while nothing is sent (aiortc then sends nothing at all)
    // nor while the agent's side sends.
    Pair pair({"control"});
    std::this_thread::sleep_for(kPeerResponseLimit + 2s);
    {
      Ticker ticker(pair.Channel("control"));
      std::this_thread::sleep_for(kPeerResponseLimit + 2s);
    }
    EXPECT_EQ(pair.pc->ConnectionState(), PeerConnectionState::Connected);
  }
  const std::vector<Loss> cases = {
      {"closes its connection",
       [](AiortcPeer& peer) {
         peer.Send({{"cmd", "close"}});
       },
       5s},
      {"is killed", [](AiortcPeer& peer) { peer.Signal(SIGKILL); }, 20s},
      {"freezes (as with a cut network)", [](AiortcPeer& peer) { peer.Signal(SIGSTOP); }, 20s},
  };
  for (const Loss& loss : cases) {
    SCOPED_TRACE(loss.name);
    Pair pair({"control"});
    Ticker ticker(pair.Channel("control"));
    std::this_thread::sleep_for(1s);
    const auto start = Clock::now();
    loss.act(pair.peer);
    ASSERT_TRUE(pair.seen.Until([&] { return pair.seen.ended != Clock::time_point{}; }, loss.bound + 10s));
    const double seconds =
        std::chrono::duration<double>(pair.seen.Read([&] { return pair.seen.ended; }) - start).count();
    std::printf("peer %s: noticed after %.2f s as %s\n", loss.name, seconds,
                std::string(ToString(pair.pc->ConnectionState())).c_str());
    EXPECT_LT(seconds, static_cast<double>(loss.bound.count()));

    pair.pc->Close();
    ASSERT_TRUE(pair.seen.Until([&] { return pair.Has(PeerConnectionState::Closed); }, 5s));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(pair.Count(PeerConnectionState::Closed), 1);
    EXPECT_EQ(pair.seen.Read([&] { return pair.seen.closes["control"]; }), 1);
  }
}

TEST(RtcPeer, CloseAndReleaseInsideCallbacks) {
  {
    // Close() inside the connected callback: no deadlock, Closed exactly once, channels closed.
    Pair pair({"control"});
    pair.pc->OnConnectionStateChange([&](PeerConnectionState state) {
      pair.seen.Change([&] { pair.seen.states.push_back(state); });
      pair.pc->Close();
      pair.pc->Close();
    });
    pair.pc->OnIceConnectionStateChange([&](IceConnectionState) { pair.pc->Close(); });
    std::thread other([&] { pair.pc->Close(); });
    other.join();
    ASSERT_TRUE(pair.seen.Until([&] { return pair.Has(PeerConnectionState::Closed); }, 5s));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(pair.Count(PeerConnectionState::Closed), 1);
    EXPECT_EQ(pair.pc->ConnectionState(), PeerConnectionState::Closed);
    EXPECT_EQ(pair.Channel("control")->State(), DataChannelState::Closed);
    EXPECT_FALSE(pair.track->WriteSample(std::vector<std::uint8_t>{0, 0, 0, 1, 0x09, 0x10}, 33ms));
  }
  {
    // The last handle dropped inside a message callback: nothing runs after it, nothing crashes.
    Pair pair({"control"});
    std::atomic<int> after = 0;
    std::atomic<bool> released = false;
    auto channel = pair.Channel("control");
    channel->OnMessage([&](std::span<const std::uint8_t>, bool) {
      if (released) ++after;
      released = true;
      pair.pc.reset();
    });
    channel->OnClose([&] { ++after; });
    pair.pc->OnConnectionStateChange([&](PeerConnectionState) { ++after; });
    pair.peer.Send({{"cmd", "send"}, {"label", "control"}, {"size", 10}, {"count", 20}});
    for (int i = 0; i < 50 && !released; ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(released);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(after, 0);
    EXPECT_EQ(channel->State(), DataChannelState::Closed);
    EXPECT_FALSE(channel->Send(std::vector<std::uint8_t>(4)));
  }
}

TEST(RtcPeer, ManyConnectionsComeAndGo) {
  // Connected ones, closed by either side.
  for (int i = 0; i < 3; ++i) {
    Pair pair({"control"});
    if (i == 1) pair.peer.Send({{"cmd", "close"}});
    ASSERT_TRUE(pair.Channel("control")->Send(std::vector<std::uint8_t>(100)));
    if (i != 2) pair.pc->Close();  // the last one just goes away
  }
  // Negotiated but never connected, closed or dropped, from one offer.
  AiortcPeer peer({"control"});
  const std::string offer = peer.WaitForEvent("offer")["sdp"];
  for (int i = 0; i < 30; ++i) {
    auto pc = PeerConnection::Create({}).value();
    ASSERT_TRUE(pc->AddTrack(CreateVideoTrack().value()));
    ASSERT_TRUE(pc->SetRemoteDescription({"offer", offer}));
    auto answer = pc->CreateAnswer();
    ASSERT_TRUE(answer) << answer.error().text();
    ASSERT_TRUE(pc->SetLocalDescription(*answer));
    if (i % 2 == 0) pc->Close();
  }
}

// What the process holds: threads, open descriptors and resident memory.
struct Footprint {
  int threads = 0;
  int descriptors = 0;
  long residentKiB = 0;
};

#ifdef _WIN32
// Under Wine the process's Linux descriptors include Wine's own (starting the Linux peer leaves two each time), so
// Windows counts its threads, its handles and the working set.
Footprint Measure() {
  Footprint footprint;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  THREADENTRY32 thread{.dwSize = sizeof(THREADENTRY32)};
  for (BOOL more = Thread32First(snapshot, &thread); more; more = Thread32Next(snapshot, &thread)) {
    if (thread.th32OwnerProcessID == GetCurrentProcessId()) ++footprint.threads;
  }
  CloseHandle(snapshot);
  footprint.descriptors = CountHandles() - AiortcPeer::LinuxProgramsStarted();
  PROCESS_MEMORY_COUNTERS memory{.cb = sizeof memory};
  if (GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory)) {
    footprint.residentKiB = static_cast<long>(memory.WorkingSetSize / 1024);
  }
  return footprint;
}
#else
int Entries(const char* folder) {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}

Footprint Measure() {
  Footprint footprint{.threads = Entries("/proc/self/task"), .descriptors = Entries("/proc/self/fd")};
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) footprint.residentKiB = std::stol(line.substr(6));
  }
  return footprint;
}
#endif

TEST(RtcPeer, FinishedConnectionsLeaveNothingBehind) {
  // Each connected, a message each way, then ended by us, by the peer (its handle dropped later) or by dropping the
  // handle. A connection used to leave its ICE thread, 11 descriptors and half a megabyte or more behind. GLib's and
  // GStreamer's pools come and go and the heap settles at a slightly higher mark (about 2.5 MB over 60 connections),
  // hence the allowances. Sanitizers hold freed memory back, so memory is compared without them.
  constexpr int kWarmUp = 5;
  constexpr int kConnections = 20;
  constexpr int kThreads = 2;
  constexpr int kDescriptors = 2;
  constexpr long kResidentKiB = 6144;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr bool kCompareMemory = false;
#else
  constexpr bool kCompareMemory = true;
#endif
  const auto connection = [](int i) {
    Pair pair({"control"});
    ASSERT_TRUE(pair.Channel("control")->SendText("ping"));
    pair.peer.WaitForEvent("message");
    pair.peer.Send({{"cmd", "send_text"}, {"label", "control"}, {"text", "pong"}});
    ASSERT_TRUE(pair.seen.Until([&] { return !pair.seen.messages["control"].empty(); }));
    switch (i % 3) {
      case 0:
        pair.pc->Close();
        ASSERT_TRUE(pair.seen.Until([&] { return pair.Has(PeerConnectionState::Closed); }));
        break;
      case 1:
        pair.peer.Send({{"cmd", "close"}});
        ASSERT_TRUE(pair.seen.Until([&] { return pair.Has(PeerConnectionState::Disconnected); }));
        break;
      default:
        pair.pc.reset();
        break;
    }
  };

  for (int i = 0; i < kWarmUp; ++i) {
    ASSERT_NO_FATAL_FAILURE(connection(i));
  }
  // Tear-down runs in the background: the lowest figures of a short while.
  Footprint first = Measure();
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(100ms);
    const Footprint now = Measure();
    first = {std::min(first.threads, now.threads), std::min(first.descriptors, now.descriptors),
             std::min(first.residentKiB, now.residentKiB)};
  }
  for (int i = kWarmUp; i < kConnections; ++i) {
    ASSERT_NO_FATAL_FAILURE(connection(i));
  }
  const auto within = [&](const Footprint& now) {
    return now.threads <= first.threads + kThreads && now.descriptors <= first.descriptors + kDescriptors &&
           (!kCompareMemory || now.residentKiB <= first.residentKiB + kResidentKiB);
  };
  Footprint last = Measure();
  for (int i = 0; i < 100 && !within(last); ++i) {
    std::this_thread::sleep_for(100ms);
    last = Measure();
  }
  std::printf("after %d connections: %d threads, %d descriptors, %ld KiB resident; after %d: %d, %d, %ld KiB\n",
              kWarmUp, first.threads, first.descriptors, first.residentKiB, kConnections, last.threads,
              last.descriptors, last.residentKiB);
  EXPECT_LE(last.threads, first.threads + kThreads);
  EXPECT_LE(last.descriptors, first.descriptors + kDescriptors);
  if (kCompareMemory) {
    EXPECT_LE(last.residentKiB, first.residentKiB + kResidentKiB);
  }
}

TEST(RtcPeer, RefusesWhatItCannotDo) {
  AiortcPeer peer({"control"});
  const std::string offer = peer.WaitForEvent("offer")["sdp"];
  auto pc = PeerConnection::Create({}).value();
  EXPECT_FALSE(pc->SetRemoteDescription({"offer", "this is not SDP"}));
  EXPECT_FALSE(pc->SetRemoteDescription({"answer", offer}));
  EXPECT_FALSE(pc->AddIceCandidate({"typ host", "0", 0}));
  EXPECT_TRUE(pc->AddIceCandidate({"", "0", 0})) << "end of candidates";
  EXPECT_TRUE(pc->AddIceCandidate({"candidate:1 1 UDP 2015363327 127.0.0.1 9 typ host", "0", std::nullopt}))
      << "held until the remote description names the media id";
  ASSERT_TRUE(pc->SetRemoteDescription({"offer", offer}));
  EXPECT_FALSE(pc->AddTrack(CreateVideoTrack().value())) << "after the remote description";
  EXPECT_FALSE(pc->AddIceCandidate({"candidate:1 1 UDP 2015363327 127.0.0.1 9 typ host", "nope", std::nullopt}));

  auto track = CreateVideoTrack().value();
  auto first = PeerConnection::Create({}).value();
  auto second = PeerConnection::Create({}).value();
  ASSERT_TRUE(first->AddTrack(track));
  EXPECT_FALSE(second->AddTrack(track)) << "a track belongs to one connection";
  EXPECT_FALSE(PeerConnection::Create({{{"ftp://example.com"}, "", ""}}));
  EXPECT_TRUE(PeerConnection::Create({{{"stun::19302"}, "", ""}})) << "an empty host names no server";
}

}  // namespace
}  // namespace dravonik::rtc

// Whole sessions through the Manager, without a network or a display: the backend is a fake transport, the peer
// connection a fake that the test plays, the screen absent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "device/device.h"
#include "session/manager.h"
#include "tests/fakes/fake_clipboard.h"
#include "tests/fakes/fake_data_channel.h"
#include "tests/fakes/fake_encoder.h"
#include "tests/fakes/fake_input_injector.h"
#include "tests/fakes/fake_peer_connection.h"
#include "tests/fakes/fake_video_track.h"
#include "tests/support/log_capture.h"
#include "tests/support/xvfb.h"

namespace dravonik::session {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The backend's tables as far as sessions go: offers waiting in either source, what the agent wrote, and kicks. It
// answers the owner's token alone, as the backend's row-level security does, and can be taken down.
class FakeBackend {
 public:
  static constexpr const char* kOwnerToken = "owner-token";

  struct Write {
    std::string method;
    std::string path;  // with its query
    Json body;
  };

  Result<platform::HttpResponse> Answer(const platform::HttpRequest& request) {
    std::lock_guard lock(mutex_);
    if (down_) return Fail("connection refused");
    const std::string path = request.url.substr(request.url.find("/rest/v1/"));
    std::string bearer;
    for (const auto& [name, value] : request.headers)
      if (name == "Authorization") bearer = value;
    bearers_.insert(bearer);
    // Another token sees no row, and changes none.
    if (bearer != std::string("Bearer ") + kOwnerToken) return platform::HttpResponse{200, "[]"};
    if (request.method != "GET" && !path.starts_with("/rest/v1/rpc/"))
      writes_.push_back({request.method, path, Json::parse(request.body.empty() ? "null" : request.body)});
    if (request.method == "PATCH" && path.find("select=") != std::string::npos) return statusWrite(path);
    if (path.starts_with("/rest/v1/webrtc_sessions") && request.method == "GET") {
      if (controllerOffers_.empty()) return platform::HttpResponse{200, "[]"};
      const auto& [id, offer] = controllerOffers_.front();
      return platform::HttpResponse{200, Json::array({{{"session_id", id}, {"offer", offer}}}).dump()};
    }
    if (path.starts_with("/rest/v1/webrtc_sessions") && request.method == "PATCH") {
      if (!controllerOffers_.empty()) controllerOffers_.erase(controllerOffers_.begin());
      return platform::HttpResponse{204, ""};
    }
    if (path == "/rest/v1/rpc/dashboard_offers") {
      Json rows = Json::array();
      if (Json::parse(request.body) == Json{{"p_device_id", "device-1"}}) {
        for (const auto& [id, sdp] : dashboardOffers_)
          rows.push_back({{"id", ++rowID_},
                          {"session_id", id},
                          {"from_side", "dashboard"},
                          {"msg_type", "offer"},
                          {"payload", {{"type", "offer"}, {"sdp", sdp}}}});
      }
      return platform::HttpResponse{200, rows.dump()};
    }
    if (path.starts_with("/rest/v1/session_signaling") && request.method == "GET") {
      Json rows = Json::array();
      if (path.find("msg_type=eq.kick") != std::string::npos) {
        for (const std::string& id : kicked_) {
          if (path.find("session_id=eq." + id) != std::string::npos)
            rows.push_back({{"id", 99},
                            {"session_id", id},
                            {"from_side", "dashboard"},
                            {"msg_type", "kick"},
                            {"payload", {{"by", "another controller"}}}});
        }
      } else {
        for (const Json& row : dashboardCandidates_) rows.push_back(row);
      }
      return platform::HttpResponse{200, rows.dump()};
    }
    if (path.starts_with("/rest/v1/remote_sessions") && request.method == "GET")
      return platform::HttpResponse{200, R"([{"id":"x","pin":"1234","status":"pending"}])"};
    if (path.starts_with("/rest/v1/rpc/check_session_kicked"))
      return platform::HttpResponse{200, R"({"kicked":false})"};
    return platform::HttpResponse{201, ""};
  }

  void OfferFromController(const std::string& id, const std::string& sdp) {
    OfferTextFromController(id, Json{{"type", "offer"}, {"sdp", sdp}}.dump());
  }
  void OfferTextFromController(const std::string& id, const std::string& text) {
    std::lock_guard lock(mutex_);
    controllerOffers_.emplace_back(id, text);
    rows_.insert("webrtc_sessions " + id);
  }
  void OfferFromDashboard(const std::string& id, const std::string& sdp) {
    std::lock_guard lock(mutex_);
    dashboardOffers_.emplace_back(id, sdp);
    rows_.insert("remote_sessions " + id);
  }
  void CandidateFromDashboard(const std::string& id, const std::string& candidate) {
    std::lock_guard lock(mutex_);
    dashboardCandidates_.push_back({{"id", ++rowID_},
                                    {"session_id", id},
                                    {"from_side", "dashboard"},
                                    {"msg_type", "ice"},
                                    {"payload", {{"candidate", candidate}, {"sdpMid", "0"}}}});
  }
  void Kick(const std::string& id) {
    std::lock_guard lock(mutex_);
    kicked_.push_back(id);
  }
  // The session's row is gone ("<table> <session>").
  void DeleteRow(const std::string& row) {
    std::lock_guard lock(mutex_);
    rows_.erase(row);
  }
  // While down, every request fails as if nothing listened.
  void SetDown(bool down) {
    std::lock_guard lock(mutex_);
    down_ = down;
  }
  std::vector<Write> Writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  // The statuses written into existing rows, as "<table> <session> <status>".
  std::vector<std::string> Statuses() const {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  // Every "Authorization" header the agent sent.
  std::set<std::string> Bearers() const {
    std::lock_guard lock(mutex_);
    return bearers_;
  }

 private:
  // A status write that returns the changed rows' keys: "?id=eq.X&select=id" or "?select=session_id&session_id=eq.X".
  platform::HttpResponse statusWrite(const std::string& path) {
    const std::string table = path.substr(9, path.find('?') - 9);
    const std::string key = table == "webrtc_sessions" ? "session_id" : "id";
    const size_t at = path.find(key + "=eq.") + key.size() + 4;
    const std::string id = path.substr(at, path.find('&', at) - at);
    if (!rows_.contains(table + " " + id)) return {200, "[]"};
    statuses_.push_back(table + " " + id + " " + writes_.back().body["status"].get<std::string>());
    return {200, Json::array({{{key, id}}}).dump()};
  }

  mutable std::mutex mutex_;
  bool down_ = false;
  std::vector<std::pair<std::string, std::string>> controllerOffers_;
  std::vector<std::pair<std::string, std::string>> dashboardOffers_;
  std::vector<Json> dashboardCandidates_;
  std::vector<std::string> kicked_;
  std::set<std::string> rows_;  // "<table> <session>"
  std::vector<Write> writes_;
  std::vector<std::string> statuses_;
  std::set<std::string> bearers_;
  std::int64_t rowID_ = 0;
};

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 10s) {
  for (auto waited = 0ms; waited < limit; waited += 5ms) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

class Sessions : public testing::Test {
 protected:
  Sessions() { device.ID = "device-1"; }
  ~Sessions() override { stop(); }

  // Starts the Manager and its discovery; every peer connection it makes is kept in `peers`.
  void start(std::chrono::milliseconds setupLimit = 30s) {
    Facilities facilities;
    facilities.newPeerConnection = [this](std::vector<rtc::IceServer>) -> Result<std::shared_ptr<rtc::PeerConnection>> {
      auto peer = std::make_shared<FakePeerConnection>();
      peer->gatherOnAnswer = gatherOnAnswer;
      std::lock_guard lock(mutex);
      peer->connectOnAnswer = connectOnAnswer;
      peers.push_back(peer);
      return peer;
    };
    facilities.newVideoTrack = [this]() -> Result<std::shared_ptr<rtc::VideoTrack>> {
      auto track = std::make_shared<FakeVideoTrack>();
      std::lock_guard lock(mutex);
      tracks.push_back(track);
      return track;
    };
    facilities.newVideoEncoder = [this] {
      return NewFakeEncoderManager(h264, standBy, h264InitError, standByInitError);
    };
    facilities.newClipboard = [this] { return clipboard; };
    if (!withScreen) {
      facilities.newCapturer = [](bool) -> Result<std::shared_ptr<screen::Capturer>> { return Fail("no screen here"); };
    }
    facilities.transport = [this](const platform::HttpRequest& request) { return backend.Answer(request); };
    facilities.pollPeriod = 5ms;
    facilities.setupLimit = setupLimit;
    facilities.endRetryPeriod = 5ms;
    manager = std::make_unique<Manager>(config, device, injector, tokens, std::move(facilities));
    manager->Start();
    discovery = std::thread([this] { manager->ListenForSessions(); });
  }
  void stop() {
    if (!manager) return;
    manager->Stop();
    discovery.join();
    manager.reset();
  }
  std::shared_ptr<FakePeerConnection> peer(size_t index) {
    std::lock_guard lock(mutex);
    return index < peers.size() ? peers[index] : nullptr;
  }
  std::shared_ptr<FakeVideoTrack> track(size_t index) {
    std::lock_guard lock(mutex);
    return index < tracks.size() ? tracks[index] : nullptr;
  }

  LogCapture log;
  config::Config config{.SupabaseURL = "http://backend.invalid", .SupabaseAnonKey = "anon"};
  device::Device device{config};
  auth::TokenProvider tokens{auth::Credentials{.AccessToken = FakeBackend::kOwnerToken}, nullptr};
  FakeBackend backend;
  FakeInputInjector injector;
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  std::vector<std::string> gatherOnAnswer;
  bool connectOnAnswer = false;  // under `mutex`: peers made from now on connect with their answer
  std::mutex mutex;
  std::vector<std::shared_ptr<FakePeerConnection>> peers;
  std::vector<std::shared_ptr<FakeVideoTrack>> tracks;
  std::shared_ptr<FakeEncoder::Record> h264 = std::make_shared<FakeEncoder::Record>();     // the OpenH264 encoder
  std::shared_ptr<FakeEncoder::Record> standBy = std::make_shared<FakeEncoder::Record>();  // the JPEG stand-by
  std::string h264InitError, standByInitError;  // their Init fails with these
  bool withScreen = false;                      // the system's capturer (of the test display) instead of none
  std::unique_ptr<Manager> manager;
  std::thread discovery;
};

TEST_F(Sessions, AControllerSessionFromOfferToKick) {
  backend.OfferFromController("s1", "v=0 offer");
  start();
  ASSERT_TRUE(eventually([&] { return peer(0) && !peer(0)->RemoteSDP().empty(); }));
  const auto connection = peer(0);
  EXPECT_EQ(connection->RemoteSDP(), "v=0 offer");
  ASSERT_TRUE(eventually([&] {
    for (const auto& write : backend.Writes())
      if (write.path == "/rest/v1/webrtc_sessions?session_id=eq.s1") return true;
    return false;
  }));
  const Json answer = Json::parse(backend.Writes().front().body["answer"].get<std::string>());
  EXPECT_EQ(answer["sdp"], FakePeerConnection::kAnswerSDP);
  EXPECT_EQ(backend.Writes().front().body["status"], "answered");

  const auto control = std::make_shared<FakeDataChannel>("control");
  const auto data = std::make_shared<FakeDataChannel>("data");
  connection->OpenChannel(control);
  connection->OpenChannel(data);
  connection->SetState(rtc::PeerConnectionState::Connected);
  // Connected: the pointer hides (the streaming run finds no screen and ends at once).
  ASSERT_TRUE(eventually([&] { return injector.Count() < 0; }));

  control->Deliver(R"({"t":"key","code":"KeyA","down":true})");
  data->Deliver(R"({"t":"ping","ts":5})");
  EXPECT_THAT(injector.Calls(), Contains("key a down"));
  const auto replies = data->Messages();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(std::string(replies[0].data.begin(), replies[0].data.end()), R"({"t":"pong","ts":5})");

  backend.Kick("s1");
  ASSERT_TRUE(eventually([&] { return manager->CurrentSessionID().empty(); }));
  ASSERT_TRUE(eventually([&] { return log.Text().find("✅ Connection cleaned up") != std::string::npos; }));
  EXPECT_THAT(backend.Statuses(), ElementsAre("webrtc_sessions s1 ended"));
  EXPECT_EQ(connection->Closes(), 1);
  EXPECT_EQ(data->State(), rtc::DataChannelState::Closed);  // the default data channel is closed first
  EXPECT_EQ(injector.Count(), 0);                           // the pointer is back
  const std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("🔴 KICK SIGNAL RECEIVED - another controller took over"));
  EXPECT_THAT(text, HasSubstr("🧹 Cleaning up connection (reason: Kicked by new controller)"));
  EXPECT_THAT(text, HasSubstr("✅ Session s1 marked as ended"));

  // The closed connection's own report of "closed" came after it was replaced: it ended nothing more.
  backend.OfferFromController("s2", "v=0 second");
  ASSERT_TRUE(eventually([&] { return manager->CurrentSessionID() == "s2"; }));
  EXPECT_THAT(backend.Statuses(), ElementsAre("webrtc_sessions s1 ended"));
  // Every request carried the owner's access token.
  EXPECT_THAT(backend.Bearers(), ElementsAre(std::string("Bearer ") + FakeBackend::kOwnerToken));
}

// A controller row holding another kind of description is never applied; the row stays unanswered in the table and
// is refused once.
TEST_F(Sessions, AControllerDescriptionThatIsNoOfferIsRefusedOnce) {
  backend.OfferTextFromController("s1", R"({"type":"answer","sdp":"v=0 answer"})");
  start();
  const std::string refusal =
      R"(❌ Failed to parse offer JSON: refused a session description of type "answer": only an offer can be answered)";
  ASSERT_TRUE(eventually([&] { return log.Text().find(refusal) != std::string::npos; }));
  backend.OfferFromDashboard("d1", "v=0 dashboard");  // a later request is served
  ASSERT_TRUE(eventually([&] { return peer(1) && !peer(1)->RemoteSDP().empty(); }));
  EXPECT_TRUE(peer(0)->RemoteSDP().empty());
  const std::string text = log.Text();
  EXPECT_EQ(text.find(refusal), text.rfind(refusal));
}

TEST_F(Sessions, ANewerOfferReplacesTheConnectionWhole) {
  backend.OfferFromController("s1", "v=0 first");
  start();
  ASSERT_TRUE(eventually([&] { return manager->CurrentSessionID() == "s1"; }));
  peer(0)->SetState(rtc::PeerConnectionState::Connected);
  ASSERT_TRUE(eventually([&] { return injector.Count() < 0; }));
  peer(0)->SetState(rtc::PeerConnectionState::Connecting);  // discovery looks for offers again

  backend.OfferFromDashboard("d1", "v=0 dashboard");
  ASSERT_TRUE(eventually([&] { return manager->CurrentSessionID() == "d1"; }));
  EXPECT_THAT(backend.Statuses(), ElementsAre("webrtc_sessions s1 ended"));
  EXPECT_EQ(peer(0)->Closes(), 1);
  EXPECT_EQ(injector.Count(), 0);
  EXPECT_EQ(peer(1)->RemoteSDP(), "v=0 dashboard");
  const std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("🔄 New connection requested - disconnecting previous session..."));
  EXPECT_THAT(text, HasSubstr("🧹 Cleaning up connection (reason: New connection from dashboard)"));
}

TEST_F(Sessions, DashboardCandidatesFollowTheAnswerInGatheringOrder) {
  gatherOnAnswer = {"candidate:1 1 udp 2 10.0.0.1 5000 typ host", "candidate:2 1 udp 1 10.0.0.1 5001 typ host"};
  backend.OfferFromDashboard("d1", "v=0 dashboard");
  backend.CandidateFromDashboard("d1", "candidate:9 1 udp 3 10.0.0.2 6000 typ host");
  start();
  ASSERT_TRUE(eventually([&] { return peer(0) && !peer(0)->RemoteCandidates().empty(); }));
  EXPECT_THAT(peer(0)->RemoteCandidates(), ElementsAre("candidate:9 1 udp 3 10.0.0.2 6000 typ host"));

  std::vector<std::string> posted;
  ASSERT_TRUE(eventually([&] {
    posted.clear();
    for (const auto& write : backend.Writes())
      if (write.method == "POST")
        posted.push_back(write.body["msg_type"].get<std::string>() + " " +
                         write.body["payload"].value("candidate", std::string()));
    return posted.size() == 3;
  }));
  EXPECT_THAT(posted, ElementsAre("answer ", "ice candidate:1 1 udp 2 10.0.0.1 5000 typ host",
                                  "ice candidate:2 1 udp 1 10.0.0.1 5001 typ host"));
}

TEST_F(Sessions, AConnectionThatNeverConnectsIsGivenUpAndTheAgentServesOn) {
  backend.OfferFromController("s1", "v=0 never");
  start(200ms);
  ASSERT_TRUE(eventually([&] { return backend.Statuses().size() == 1; }));
  EXPECT_THAT(backend.Statuses(), ElementsAre("webrtc_sessions s1 ended"));
  ASSERT_TRUE(eventually([&] { return manager->CurrentSessionID().empty(); }));
  EXPECT_EQ(peer(0)->Closes(), 1);
  EXPECT_THAT(log.Text(), HasSubstr("❌ Connection not established within 0.2 s (state: new) - giving up"));
  EXPECT_THAT(log.Text(), HasSubstr("🧹 Cleaning up connection (reason: Connection setup timed out)"));

  // The next peer connects with its answer, however slowly this test goes on.
  {
    std::lock_guard lock(mutex);
    connectOnAnswer = true;
  }
  backend.OfferFromController("s2", "v=0 next");
  ASSERT_TRUE(eventually([&] { return manager->CurrentSessionID() == "s2"; }));
  std::this_thread::sleep_for(400ms);  // past the limit: a connected session stays
  EXPECT_EQ(manager->CurrentSessionID(), "s2");
}

TEST_F(Sessions, StoppingTheAgentEndsTheConnectionCleanly) {
  backend.OfferFromController("s1", "v=0 offer");
  start();
  ASSERT_TRUE(eventually([&] { return manager->CurrentSessionID() == "s1"; }));
  peer(0)->SetState(rtc::PeerConnectionState::Connected);
  ASSERT_TRUE(eventually([&] { return injector.Count() < 0; }));
  stop();
  EXPECT_THAT(backend.Statuses(), ElementsAre("webrtc_sessions s1 ended"));
  EXPECT_EQ(peer(0)->Closes(), 1);
  EXPECT_EQ(injector.Count(), 0);
  EXPECT_THAT(log.Text(), HasSubstr("🧹 Cleaning up connection (reason: Agent stopping)"));
}

TEST_F(Sessions, ASessionThatEndsWhileTheBackendIsDownIsMarkedWhenItIsBack) {
  backend.OfferFromDashboard("d1", "v=0 dashboard");
  start();
  ASSERT_TRUE(eventually([&] { return manager->CurrentSessionID() == "d1"; }));
  backend.SetDown(true);
  peer(0)->SetState(rtc::PeerConnectionState::Failed);
  ASSERT_TRUE(eventually([&] { return log.Text().find("✅ Connection cleaned up") != std::string::npos; }));
  EXPECT_THAT(log.Text(), HasSubstr("Failed to update session status: connection refused"));
  EXPECT_THAT(log.Text(), Not(HasSubstr("marked as ended")));
  EXPECT_THAT(backend.Statuses(), ElementsAre());

  backend.SetDown(false);
  ASSERT_TRUE(eventually([&] { return !backend.Statuses().empty(); }));
  EXPECT_THAT(backend.Statuses(), ElementsAre("remote_sessions d1 ended"));
  ASSERT_TRUE(eventually([&] { return log.Text().find("✅ Session d1 marked as ended") != std::string::npos; }));
}

// The controller took its request back before the session ended: there is nothing to mark, and the log says so.
TEST_F(Sessions, AnEndThatChangesNoRowIsNotReportedAsWritten) {
  backend.OfferFromController("s1", "v=0 offer");
  start();
  ASSERT_TRUE(eventually([&] { return manager->CurrentSessionID() == "s1"; }));
  backend.DeleteRow("webrtc_sessions s1");
  peer(0)->SetState(rtc::PeerConnectionState::Failed);
  ASSERT_TRUE(eventually([&] { return log.Text().find("✅ Connection cleaned up") != std::string::npos; }));
  EXPECT_THAT(log.Text(), HasSubstr("Failed to update session status: no session s1 to mark as ended"));
  EXPECT_THAT(log.Text(), Not(HasSubstr("marked as ended")));
  std::this_thread::sleep_for(100ms);  // twenty retry periods: a session without a row is not tried again
  size_t tries = 0;
  for (const auto& write : backend.Writes()) tries += write.path.starts_with("/rest/v1/webrtc_sessions?select=");
  EXPECT_EQ(tries, 1u);
}

// One encoder for the process, made at start for the screen's size (a common one without a screen), whatever it is.
TEST_F(Sessions, TheVideoEncoderIsMadeAtStartForTheScreen) {
  start();
  ASSERT_EQ(h264->inits.size(), 1u);
  const encoder::Config made = h264->inits[0];
  EXPECT_EQ(std::vector({made.Width, made.Height, made.Bitrate, made.Framerate, made.KeyframeInterval}),
            std::vector({1920, 1080, 2000, 30, 90}));
  EXPECT_THAT(log.Text(), HasSubstr("🎬 Video encoder: openh264"));
  stop();

  h264InitError = "openh264 cannot start";
  standByInitError = "software-jpeg cannot start";
  start();
  EXPECT_THAT(log.Text(),
              HasSubstr("⚠️ OpenH264 init fejlede (openh264 cannot start) - fallback til software-jpeg"));
  EXPECT_THAT(log.Text(),
              HasSubstr("⚠️ Video encoder init failed: failed to init encoder: software-jpeg cannot start (H.264 "
                        "disabled)"));
  EXPECT_THAT(log.Text(), HasSubstr("🎬 Video encoder: none"));
}

#ifndef _WIN32
// Sessions that stream the test run's X screen, as JPEG frames on the default data channel or as H.264 on the
// connection's track (the encoders are fakes: a frame is a start code and one byte, 5 for a key frame).
class H264Sessions : public Sessions {
 protected:
  void SetUp() override {
    const std::string display = TestDisplay();
    if (display.empty()) GTEST_SKIP() << "no X display (run through ctest, or set DISPLAY)";
    env.emplace("DISPLAY", display);
    withScreen = true;
  }
  ~H264Sessions() override { stop(); }

  // Session `id` (the `index`th connection of the test), connected with a control and a default data channel;
  // returns the default data channel.
  std::shared_ptr<FakeDataChannel> connected(const std::string& id, size_t index) {
    backend.OfferFromController(id, "v=0 offer");
    if (!manager) start();
    EXPECT_TRUE(eventually([&] { return manager->CurrentSessionID() == id && track(index) != nullptr; }));
    auto data = std::make_shared<FakeDataChannel>("data");
    peer(index)->OpenChannel(std::make_shared<FakeDataChannel>("control"));
    peer(index)->OpenChannel(data);
    peer(index)->SetState(rtc::PeerConnectionState::Connected);
    return data;
  }
  // JPEG frames sent on `channel` (the statistics are JSON).
  static size_t frames(const FakeDataChannel& channel) {
    size_t count = 0;
    for (const auto& message : channel.Messages()) count += !message.data.empty() && message.data[0] != '{';
    return count;
  }
  size_t samples(size_t index) { return track(index)->Samples().size(); }

  std::optional<ScopedEnv> env;
};

TEST_F(H264Sessions, H264GoesToTheTrackWithKeyFramesFirstAndOnRequestUntilTilesBringsJPEGBack) {
  const auto data = connected("s1", 0);
  ASSERT_TRUE(eventually([&] { return frames(*data) >= 1; }));

  data->Deliver(R"({"type":"set_mode","mode":"h264"})");
  ASSERT_TRUE(eventually([&] { return samples(0) >= 2; }));
  const size_t jpegs = frames(*data);
  auto written = track(0)->Samples();
  EXPECT_EQ(written[0].data, (std::vector<std::uint8_t>{0, 0, 0, 1, 5}));
  EXPECT_EQ(written[1].data, (std::vector<std::uint8_t>{0, 0, 0, 1, 1}));

  // The peer reports a lost picture: one of the next two frames is a key frame (the request may come while one is
  // being encoded).
  const size_t asked = samples(0);
  track(0)->RequestKeyFrame();
  ASSERT_TRUE(eventually([&] { return samples(0) >= asked + 2; }));
  written = track(0)->Samples();
  EXPECT_TRUE(written[asked].data.back() == 5 || written[asked + 1].data.back() == 5);
  EXPECT_EQ(frames(*data), jpegs);  // nothing on the data channel meanwhile

  data->Deliver(R"({"type":"set_mode","mode":"tiles"})");
  ASSERT_TRUE(eventually([&] { return frames(*data) > jpegs; }));
  const size_t last = samples(0);
  std::this_thread::sleep_for(300ms);  // several ticks
  EXPECT_EQ(samples(0), last);
}

TEST_F(H264Sessions, AnEncoderThatFailsOrFaultsHandsTheStreamToJPEGUntilTheControllerAsksAgain) {
  const auto data = connected("s1", 0);
  data->Deliver(R"({"type":"set_mode","mode":"h264"})");
  ASSERT_TRUE(eventually([&] { return samples(0) >= 1; }));
  for (const auto& [answer, logLine] :
       {std::pair{FakeEncoder::Answer::Fail, "⚠️ H.264 encode fejl: encode failed: -1"},
        std::pair{FakeEncoder::Answer::Throw, "❌ PANIC i H.264 encoding: fault inside the encoder"}}) {
    SCOPED_TRACE(logLine);
    const size_t jpegs = frames(*data);
    h264->Set(answer);
    ASSERT_TRUE(eventually([&] { return frames(*data) > jpegs; }));
    EXPECT_THAT(log.Text(), HasSubstr(logLine));

    h264->Set(FakeEncoder::Answer::Frame);
    const size_t written = samples(0);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(samples(0), written);  // H.264 stays off
    data->Deliver(R"({"type":"set_mode","mode":"h264"})");
    ASSERT_TRUE(eventually([&] { return samples(0) > written; }));
  }
  EXPECT_THAT(log.Text(), HasSubstr("⚠️ Auto-switch to tiles-only (H.264 encode error)"));
}

// H.264 mode outlives the session; the next connection's track waits for its controller to switch it on, and until
// then that controller sees JPEG frames.
TEST_F(H264Sessions, H264ModeCarriesIntoTheNextSessionWhoseTrackItsControllerStarts) {
  const auto first = connected("s1", 0);
  first->Deliver(R"({"type":"set_mode","mode":"h264"})");
  ASSERT_TRUE(eventually([&] { return samples(0) >= 1; }));
  peer(0)->SetState(rtc::PeerConnectionState::Failed);
  ASSERT_TRUE(eventually([&] { return manager->CurrentSessionID().empty(); }));

  const auto second = connected("s2", 1);
  ASSERT_TRUE(eventually([&] { return frames(*second) >= 1; }));
  EXPECT_EQ(samples(1), 0u);
  second->Deliver(R"({"type":"set_mode","mode":"h264"})");
  ASSERT_TRUE(eventually([&] { return samples(1) >= 1; }));
  EXPECT_EQ(track(1)->Samples()[0].data.back(), 5);
}
#endif

}  // namespace
}  // namespace dravonik::session

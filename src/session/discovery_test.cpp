#include "session/discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/http_server.h"
#include "tests/support/log_capture.h"

namespace dravonik::session {
namespace {

using namespace std::chrono_literals;

// A host that serves no session and takes nothing.
class IdleHost : public DiscoveryHost {
 public:
  Current CurrentSession() const override { return {}; }
  void OnOffer(Session, OfferSource) override {}
  void OnKicked(const std::string&) override {}
};

// Runs the discovery loop against the backend at `url`, polling every millisecond until `done` holds for the lines
// logged so far (at most 60 s); returns the log lines it wrote.
std::vector<std::string> runDiscovery(const std::string& url,
                                      const std::function<bool(const std::vector<std::string>&)>& done) {
  LogCapture log;
  {
    const auth::TokenProvider tokens(auth::Credentials{.AccessToken = "owner-token"}, nullptr);
    const Signaling signaling(backend::Client(url, "anon"), "device_under_test", tokens);
    IdleHost host;
    Discovery discovery(signaling, host, url, 1ms);
    std::thread loop([&] { discovery.Run(); });
    for (auto waited = 0ms; !done(log.Messages()) && waited < 60s; waited += 10ms) std::this_thread::sleep_for(10ms);
    discovery.Stop();
    loop.join();
  }
  return log.Messages();
}

// The controller source fails 31 times in a row and then recovers; the dashboard source fails throughout.
TEST(Discovery, FailuresAreLoggedAtTheFirstAndEveryThirtiethAndRecoveryOnce) {
  std::atomic<int> controllerPolls = 0;
  LoopbackHttpServer backend([&](const LoopbackHttpServer::Request& request) -> LoopbackHttpServer::Reply {
    if (request.target.starts_with("/rest/v1/webrtc_sessions"))
      return ++controllerPolls <= 31 ? LoopbackHttpServer::Reply{500, "boom"} : LoopbackHttpServer::Reply{200, "[]"};
    if (request.target.starts_with("/rest/v1/rpc/dashboard_offers")) return {503, "down"};
    return {200, "[]"};
  });
  const auto messages = runDiscovery(backend.url(""), [&](const auto&) { return controllerPolls >= 36; });
  ASSERT_GE(controllerPolls, 36);

  std::vector<std::string> reported;
  for (const std::string& line : messages) {
    if (line.starts_with("⚠️  Error fetching") || line.starts_with("✅ Session polling recovered"))
      reported.push_back(line);
  }
  const std::vector<std::string> expected = {
      "⚠️  Error fetching webrtc_sessions (count: 1): HTTP 500: boom",
      "⚠️  Error fetching session_signaling: HTTP 503: down",
      "⚠️  Error fetching webrtc_sessions (count: 31): HTTP 500: boom",
      "⚠️  Error fetching session_signaling: HTTP 503: down",
      "✅ Session polling recovered after 31 errors",
  };
  EXPECT_EQ(reported, expected);
}

// Nothing listens at the backend's address: the loop logs the transport error and keeps polling.
TEST(Discovery, UnreachableBackendIsLoggedAndPollingGoesOn) {
  // Until the dashboard source's failure was logged, however long a refused connection takes here.
  const auto messages = runDiscovery("http://127.0.0.1:" + std::to_string(LoopbackHttpServer::UnusedPort()),
                                     [](const std::vector<std::string>& lines) {
                                       return std::ranges::any_of(lines, [](const std::string& line) {
                                         return line.starts_with("⚠️  Error fetching session_signaling");
                                       });
                                     });
  const auto first = std::ranges::find_if(messages, [](const std::string& line) {
    return line.starts_with(
        "⚠️  Error fetching webrtc_sessions (count: "
        "1): HTTP request failed: GET \"");
  });
  ASSERT_TRUE(first != messages.end()) << messages.size();
  // Other threads' lines (the kick listener's start) may come in between.
  const auto dashboard = std::find_if(first + 1, messages.end(), [](const std::string& line) {
    return line.starts_with("⚠️  Error fetching session_signaling");
  });
  ASSERT_TRUE(dashboard != messages.end()) << messages.size();
  EXPECT_NE(dashboard->find("⚠️  Error fetching session_signaling: HTTP request failed: POST"), std::string::npos)
      << *dashboard;
}

// A host that serves no session and records what it is handed.
class RecordingHost : public DiscoveryHost {
 public:
  Current CurrentSession() const override { return {}; }
  void OnOffer(Session session, OfferSource) override {
    std::lock_guard lock(mutex_);
    handed_.push_back(session.ID + "=" + session.Offer);
  }
  void OnKicked(const std::string&) override {}
  std::vector<std::string> Handed() const {
    std::lock_guard lock(mutex_);
    return handed_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> handed_;
};

// Dashboard rows that can never be answered stay among the newest offers: each is taken and reported once, never
// handed on, while a good offer beside them is handed on once.
TEST(Discovery, UnanswerableDashboardOffersAreTakenAndReportedOnce) {
  std::atomic<int> dashboardPolls = 0;
  LoopbackHttpServer backend([&](const LoopbackHttpServer::Request& request) -> LoopbackHttpServer::Reply {
    if (request.target.starts_with("/rest/v1/rpc/dashboard_offers")) {
      ++dashboardPolls;
      return {200, R"([
        {"id":1,"session_id":"not-an-object","from_side":"dashboard","msg_type":"offer","payload":"v=0"},
        {"id":2,"session_id":"an-answer","from_side":"dashboard","msg_type":"offer","payload":{"type":"answer","sdp":"v=0"}},
        {"id":3,"session_id":"good","from_side":"dashboard","msg_type":"offer","payload":{"type":"offer","sdp":"v=0"}}
      ])"};
    }
    if (request.target.starts_with("/rest/v1/remote_sessions"))
      return {200, R"([{"id":"x","pin":"","status":"pending"}])"};
    return {200, "[]"};
  });
  LogCapture log;
  RecordingHost host;
  {
    const auth::TokenProvider tokens(auth::Credentials{.AccessToken = "owner-token"}, nullptr);
    const Signaling signaling(backend::Client(backend.url(""), "anon"), "device_under_test", tokens);
    Discovery discovery(signaling, host, backend.url(""), 1ms);
    std::thread loop([&] { discovery.Run(); });
    for (auto waited = 0ms; dashboardPolls < 5 && waited < 60s; waited += 10ms) std::this_thread::sleep_for(10ms);
    discovery.Stop();
    loop.join();
  }
  ASSERT_GE(dashboardPolls, 5);
  EXPECT_EQ(host.Handed(), std::vector<std::string>{"good=v=0"});
  std::vector<std::string> reported;
  for (const std::string& line : log.Messages()) {
    if (line.starts_with("⚠️")) reported.push_back(line);
  }
  const std::vector<std::string> expected = {
      "⚠️  Failed to parse offer payload: json: cannot unmarshal string into the offer payload",
      R"(⚠️  Refusing session an-answer: its offer has the type "answer", only "offer" can be answered)",
  };
  EXPECT_EQ(reported, expected);
}

}  // namespace
}  // namespace dravonik::session

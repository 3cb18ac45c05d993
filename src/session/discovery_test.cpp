#include "session/discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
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

// Runs the discovery loop against the backend at `url`, polling every millisecond until `done` (at most 60 s);
// returns the log lines it wrote.
std::vector<std::string> runDiscovery(const std::string& url, const std::function<bool()>& done) {
  LogCapture log;
  {
    const auth::TokenProvider tokens(auth::Credentials{.AccessToken = "owner-token"}, nullptr);
    const Signaling signaling(backend::Client(url, "anon"), "device_under_test", tokens);
    IdleHost host;
    Discovery discovery(signaling, host, url, 1ms);
    std::thread loop([&] { discovery.Run(); });
    for (auto waited = 0ms; !done() && waited < 60s; waited += 10ms) std::this_thread::sleep_for(10ms);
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
  const auto messages = runDiscovery(backend.url(""), [&] { return controllerPolls >= 36; });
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
  const auto started = std::chrono::steady_clock::now();
  const auto messages = runDiscovery("http://127.0.0.1:" + std::to_string(LoopbackHttpServer::UnusedPort()),
                                     [&] { return std::chrono::steady_clock::now() - started > 300ms; });
  const auto first = std::ranges::find_if(messages, [](const std::string& line) {
    return line.starts_with(
        "⚠️  Error fetching webrtc_sessions (count: "
        "1): HTTP request failed: GET \"");
  });
  ASSERT_TRUE(first != messages.end() && first + 1 != messages.end()) << messages.size();
  EXPECT_NE(first[1].find("⚠️  Error fetching session_signaling: HTTP request failed: POST"), std::string::npos)
      << first[1];
}

}  // namespace
}  // namespace dravonik::session

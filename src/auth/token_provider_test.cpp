#include "auth/token_provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"

namespace dravonik::auth {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::int64_t secondsFromNow(std::int64_t seconds) {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
         seconds;
}

template <typename Condition>
bool eventually(Condition condition) {
  for (auto waited = 0ms; waited < 10s; waited += 5ms) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

TEST(TokenProvider, RenewsHalfwayButAtLeastAMinuteBeforeExpiry) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'000'000));
  const struct {
    std::int64_t left;
    std::chrono::seconds delay;
  } cases[] = {{3600, 3540s}, {100, 50s}, {20, 10s}, {1, 0s}, {0, 0s}, {-30, 0s}};
  for (const auto& [left, delay] : cases) {
    EXPECT_EQ(RenewalDelay(Credentials{.ExpiresAt = 1'000'000 + left}, now), delay) << left;
  }
}

// Expired credentials: the first renewals fail (the backend is unreachable, then it refuses), each is logged and
// retried after a pause that doubles, and the third one's tokens are used from then on, its refresh token included.
TEST(TokenProvider, FailedRenewalsAreLoggedAndRetriedUntilOneSucceeds) {
  LogCapture log;
  std::mutex mutex;
  std::vector<std::string> asked;
  std::vector<std::chrono::steady_clock::time_point> when;
  TokenProvider tokens(
      Credentials{.Email = "owner@example.com", .AccessToken = "old", .RefreshToken = "r1", .ExpiresAt = 1},
      [&](const std::string& refreshToken) -> Result<Renewal> {
        std::lock_guard lock(mutex);
        asked.push_back(refreshToken);
        when.push_back(std::chrono::steady_clock::now());
        if (asked.size() == 1) return Fail("connection refused");
        if (asked.size() == 2) return Renewal{};
        return Renewal{Renewal::Outcome::Renewed, Credentials{.Email = "owner@example.com",
                                                              .AccessToken = "new",
                                                              .RefreshToken = "r2",
                                                              .ExpiresAt = secondsFromNow(3600)}};
      },
      {.first = 20ms, .longest = 1s});
  EXPECT_EQ(tokens.AccessToken(), "old");
  tokens.Start();
  ASSERT_TRUE(eventually([&] { return tokens.AccessToken() == "new"; }));
  tokens.Stop();
  EXPECT_EQ(tokens.Current().RefreshToken, "r2");
  std::lock_guard lock(mutex);
  EXPECT_THAT(asked, ElementsAre("r1", "r1", "r1"));
  EXPECT_GE(when[1] - when[0], 20ms);
  EXPECT_GE(when[2] - when[1], 40ms);
  EXPECT_THAT(log.Messages(),
              ElementsAre("⚠️  Token refresh failed: connection refused (retrying in 0.02 s)",
                          "⚠️  Token refresh failed: the refresh token was refused (retrying in 0.04 s)",
                          "✅ Token refreshed for: owner@example.com"));
}

// A renewal that hangs holds up no one who needs the token, and stopping waits only for that one request.
TEST(TokenProvider, ReadingTheTokenNeverWaitsForARenewal) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> renewing = false;
  TokenProvider tokens(Credentials{.AccessToken = "current", .RefreshToken = "r", .ExpiresAt = 1},
                       [&](const std::string&) -> Result<Renewal> {
                         renewing = true;
                         released.wait();
                         return Renewal{};
                       });
  tokens.Start();
  ASSERT_TRUE(eventually([&] { return renewing.load(); }));
  EXPECT_EQ(tokens.AccessToken(), "current");
  release.set_value();
  tokens.Stop();  // the next try is 5 s away: Stop does not wait for it
}

}  // namespace
}  // namespace dravonik::auth

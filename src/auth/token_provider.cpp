/*
 * Keeps an access token fresh from a background thread that sleeps until renewal is due, calls the
 * renew function and swaps in the new credentials. mutex_ guards the credentials and the stop
 * flag, and is released during the renewal call so that readers are not held up. A failed renewal
 * leaves the old credentials in place and lengthens the pause. Construction starts no thread, and
 * once Stop has been called Start has no effect.
 */
#include "auth/token_provider.h"

#include <algorithm>

#include "base/log.h"

namespace dravonik::auth {

using namespace std::chrono_literals;

std::chrono::seconds RenewalDelay(const Credentials& credentials, std::chrono::system_clock::time_point now) {
  const auto left = std::chrono::seconds(credentials.ExpiresAt) -
                    std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
  if (left <= 0s) return 0s;
  // Takes the later of the two moments: 3600 s left gives max(1800, 3540) = 3540 s, 100 s left
  // gives max(50, 40) = 50 s. They meet at 120 s. Whole-second division turns 1 s left into no
  // delay.
  return std::max(left / 2, left - 60s);
}

TokenProvider::TokenProvider(Credentials credentials, Renew renew, RenewalRetry retry)
    : renew_(std::move(renew)), retry_(retry), credentials_(std::move(credentials)) {}

// The lambda holds its own copies of both strings, because it is called long after the
// constructor's references may have ended.
TokenProvider::TokenProvider(Credentials credentials, const std::string& supabaseURL, const std::string& anonKey)
    : TokenProvider(std::move(credentials), [supabaseURL, anonKey](const std::string& refreshToken) {
        return RenewCredentials(supabaseURL, anonKey, refreshToken);
      }) {}

void TokenProvider::Start() {
  std::lock_guard lock(mutex_);
  // Assigning to a thread object that is still joinable would terminate the program, so a second
  // Start returns here.
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { run(); });
}

void TokenProvider::Stop() {
  {
    // Setting the flag under the lock keeps the wake-up from falling between the thread's check of
    // the flag and its sleep. The lock must be gone before the join, because run needs it to
    // finish.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::string TokenProvider::AccessToken() const {
  std::lock_guard lock(mutex_);
  return credentials_.AccessToken;
}

Credentials TokenProvider::Current() const {
  std::lock_guard lock(mutex_);
  return credentials_;
}

void TokenProvider::run() {
  std::unique_lock lock(mutex_);
  std::chrono::milliseconds pause = RenewalDelay(credentials_, std::chrono::system_clock::now());
  std::chrono::milliseconds nextRetry = retry_.first;
  // wait_for gives up the lock while it sleeps and returns the flag: false after a full pause
  // means renew, true means stop. The flag is checked even when the pause is zero.
  while (!wake_.wait_for(lock, pause, [this] { return stopping_; })) {
    // Copied while the lock is held, since credentials_ must not be read after the unlock below.
    const std::string refreshToken = credentials_.RefreshToken;
    lock.unlock();
    auto renewal = renew_(refreshToken);
    lock.lock();
    if (renewal && renewal->outcome == Renewal::Outcome::Renewed) {
      credentials_ = renewal->credentials;
      log::Printf("✅ Token refreshed for: {}", credentials_.Email);
      // Never faster than the first retry, even for credentials that come back already expired.
      pause = std::max<std::chrono::milliseconds>(RenewalDelay(credentials_, std::chrono::system_clock::now()),
                                                  retry_.first);
      nextRetry = retry_.first;
      continue;
    }
    const std::string why = renewal ? "the refresh token was refused" : renewal.error().text();
    log::Printf("⚠️  Token refresh failed: {} (retrying in {:g} s)", why,
                std::chrono::duration<double>(nextRetry).count());
    // With the default limits the pauses run 5, 10, 20, 40, 80 and 160 s, then stay at 300 s until
    // a renewal succeeds.
    pause = nextRetry;
    nextRetry = std::min(nextRetry * 2, retry_.longest);
  }
}

}  // namespace dravonik::auth

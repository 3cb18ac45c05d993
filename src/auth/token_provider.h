#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "auth/auth.h"
#include "auth/credentials.h"
#include "base/error.h"

namespace dravonik::auth {

// The pauses between failed renewals.
struct RenewalRetry {
  std::chrono::milliseconds first{std::chrono::seconds(5)};    // after the first failure
  std::chrono::milliseconds longest{std::chrono::minutes(5)};  // the pause doubles up to this
};

// The signed-in user's access token for the agent's backend requests, kept fresh in one place. A thread of its own
// renews the credentials with their refresh token before they expire; a renewal that fails is logged and tried again
// with a growing pause, and meanwhile the requests go on with the token there is. Reading the token never waits for
// a renewal.
class TokenProvider {
 public:
  // Renews credentials with a refresh token (RenewCredentials against the backend; tests give their own).
  using Renew = std::function<Result<Renewal>(const std::string& refreshToken)>;

  TokenProvider(Credentials credentials, Renew renew, RenewalRetry retry = {});
  // The agent's provider: renews against the backend at `supabaseURL`.
  TokenProvider(Credentials credentials, const std::string& supabaseURL, const std::string& anonKey);
  TokenProvider(const TokenProvider&) = delete;
  TokenProvider& operator=(const TokenProvider&) = delete;
  ~TokenProvider() { Stop(); }

  // Starts the renewing thread; Stop (or the destructor) ends and joins it.
  void Start();
  void Stop();

  // The access token to send now.
  std::string AccessToken() const;
  Credentials Current() const;

 private:
  void run();

  const Renew renew_;
  const RenewalRetry retry_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  Credentials credentials_;
  std::thread thread_;
};

// How long after `now` credentials are renewed: halfway through the time they have left, but no later than a
// minute before they expire (at once when they have expired).
std::chrono::seconds RenewalDelay(const Credentials& credentials, std::chrono::system_clock::time_point now);

}  // namespace dravonik::auth

// Development sign-in: stores credentials for an account through the agent's own sign-in, as the management window
// and the sign-in dialog do. Usage: dravonik-login [--if-needed] <email> <password>
// With --if-needed it signs in only when no credentials are stored or the backend no longer accepts them (a local
// backend whose state was made anew has other signing keys and other users).
#include <chrono>
#include <cstdio>
#include <string>

#include "auth/auth.h"
#include "auth/credentials.h"
#include "backend/request.h"
#include "config/config.h"

namespace {

using namespace std::chrono_literals;

bool StoredSignInAccepted(const dravonik::config::Config& config) {
  if (!dravonik::auth::IsLoggedIn()) return false;
  const auto stored = dravonik::auth::LoadCredentials();
  if (!stored) return false;
  const dravonik::backend::Client client(config.SupabaseURL, config.SupabaseAnonKey);
  const auto answer =
      client.Send({.method = "GET", .path = "/auth/v1/user", .bearer = stored->AccessToken, .timeout = 10s});
  if (answer && answer->status == 200) return true;
  const std::string why = answer ? "status " + std::to_string(answer->status) : answer.error().text();
  std::printf("The stored sign-in is not accepted by %s (%s): signing in again\n", config.SupabaseURL.c_str(),
              why.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  bool ifNeeded = false;
  if (argc > 1 && std::string(argv[1]) == "--if-needed") ifNeeded = true, first = 2;
  if (argc - first != 2) {
    std::fprintf(stderr, "usage: dravonik-login [--if-needed] <email> <password>\n");
    return 2;
  }
  const auto config = dravonik::config::Load();
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().text().c_str());
    return 1;
  }
  if (ifNeeded && StoredSignInAccepted(*config)) return 0;
  const auto result = dravonik::auth::Login(config->SupabaseURL, config->SupabaseAnonKey, argv[first], argv[first + 1]);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().text().c_str());
    return 1;
  }
  std::printf("%s\n", result->Message.c_str());
  return result->Success ? 0 : 1;
}

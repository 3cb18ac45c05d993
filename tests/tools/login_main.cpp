// Development sign-in: stores credentials for an account through the agent's own sign-in, as the management window
// and the sign-in dialog do. Usage: dravonik-login [--if-needed] <email> <password>
#include <cstdio>
#include <string>

#include "auth/auth.h"
#include "auth/credentials.h"
#include "config/config.h"

int main(int argc, char** argv) {
  int first = 1;
  bool ifNeeded = false;
  if (argc > 1 && std::string(argv[1]) == "--if-needed") ifNeeded = true, first = 2;
  if (argc - first != 2) {
    std::fprintf(stderr, "usage: dravonik-login [--if-needed] <email> <password>\n");
    return 2;
  }
  if (ifNeeded && dravonik::auth::IsLoggedIn()) return 0;
  const auto config = dravonik::config::Load();
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().text().c_str());
    return 1;
  }
  const auto result = dravonik::auth::Login(config->SupabaseURL, config->SupabaseAnonKey, argv[first], argv[first + 1]);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().text().c_str());
    return 1;
  }
  std::printf("%s\n", result->Message.c_str());
  return result->Success ? 0 : 1;
}

// Sign-in against the real local backend.
#include "auth/auth.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "auth/credentials.h"
#include "platform/files.h"
#include "tests/support/environment.h"
#include "tests/support/http_server.h"
#include "tests/support/local_backend.h"
#include "tests/support/temp_dir.h"

namespace dravonik::auth {
namespace {

// Points both folders for credentials into a temporary directory, so a test starts with nothing
// stored. `root` has to be declared first: the variables below take their paths from it during
// construction.
class SignIn : public BackendTest {
 protected:
  TempDir root;
  ScopedEnv appData{"APPDATA", platform::JoinPath(root.path(), "user")};
  ScopedEnv programData{"ProgramData", platform::JoinPath(root.path(), "machine")};
};

TEST_F(SignIn, ApprovedAccountIsStoredAndRefreshed) {
  const std::string email = LocalBackend::UniqueEmail("approved");
  const std::string id = backend.CreateUser(email, "secret-pass-1", true);
  ASSERT_FALSE(id.empty());

  const auto result = Login(backend.url, backend.anonKey, email, "secret-pass-1");
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(result->Success);
  EXPECT_TRUE(result->Approved);
  EXPECT_EQ(result->Message, "Login successful");
  EXPECT_EQ(result->UserID, id);
  EXPECT_EQ(result->Email, email);
  ASSERT_TRUE(IsLoggedIn());
  // A copy taken before the refresh: it keeps the old tokens for the comparison and for the second
  // use further down.
  const Credentials stored = *LoadCredentials();
  EXPECT_EQ(stored.AccessToken, result->AccessToken);

  const auto refreshed = RefreshToken(backend.url, backend.anonKey, stored.RefreshToken);
  ASSERT_TRUE(refreshed) << refreshed.error().text();
  EXPECT_TRUE(refreshed->Success);
  EXPECT_EQ(refreshed->Email, email);
  // Loaded again to prove that the refresh wrote to the store and did not merely return the new
  // tokens.
  const Credentials renewed = *LoadCredentials();
  EXPECT_NE(renewed.RefreshToken, stored.RefreshToken);
  EXPECT_EQ(renewed.AccessToken, refreshed->AccessToken);

  // The old refresh token is spent.
  const auto spent = RefreshToken(backend.url, backend.anonKey, stored.RefreshToken);
  // A refused refresh token is a result with Success false; an error would mean that no usable
  // answer came.
  ASSERT_TRUE(spent);
  EXPECT_FALSE(spent->Success);
  EXPECT_EQ(spent->Message, "Token refresh failed");
}

TEST_F(SignIn, RefusedSignInsStoreNothing) {
  const std::string pending = LocalBackend::UniqueEmail("pending");
  ASSERT_FALSE(backend.CreateUser(pending, "secret-pass-2", false).empty());
  // E-mail and password share one string, split at the first bar. The first login is refused by
  // the auth service; the second receives tokens and stops at the approval, which shows that
  // nothing is saved before it.
  const std::pair<std::string, std::string> cases[] = {
      {backend.demoEmail + "|wrong-password", "Invalid login credentials"},
      {pending + "|secret-pass-2",
       "Your account is pending approval.\nPlease wait for an administrator to approve your account."},
  };
  for (const auto& [login, message] : cases) {
    const auto bar = login.find('|');
    const auto result = Login(backend.url, backend.anonKey, login.substr(0, bar), login.substr(bar + 1));
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_FALSE(result->Success);
    EXPECT_FALSE(result->Approved);
    EXPECT_EQ(result->Message, message);
    EXPECT_FALSE(LoadCredentials());
  }
}

TEST_F(SignIn, ApprovalQueryRejected) {
  // A token the backend refuses: the answer is an error object, not rows.
  const auto approved =
      CheckUserApproval(backend.url, backend.anonKey, "not-a-token", "00000000-0000-0000-0000-000000000000");
  // The status is ignored, so the error comes from the body not being an array.
  EXPECT_FALSE(approved);
}

TEST_F(SignIn, BackendDownOrAnsweringGarbage) {
  const auto down = Login("http://127.0.0.1:" + std::to_string(LoopbackHttpServer::UnusedPort()), "k", "a@b", "p");
  ASSERT_FALSE(down);
  // Checks the prefix alone, as the rest is the transport's own text.
  EXPECT_EQ(down.error().text().rfind("connection failed: ", 0), 0u) << down.error().text();
  EXPECT_FALSE(RefreshToken("http://127.0.0.1:" + std::to_string(LoopbackHttpServer::UnusedPort()), "k", "r"));

  // Status 200 gets past the refusal branch, so the failure has to come from parsing the body.
  LoopbackHttpServer garbage([](const LoopbackHttpServer::Request&) {
    return LoopbackHttpServer::Reply{200, "<html>"};
  });
  const auto parsed = Login(garbage.url(""), "k", "a@b", "p");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().text().rfind("failed to parse response: ", 0), 0u) << parsed.error().text();

  // A 500 is a refusal, not an error, and its body is no JSON object, hence the general message.
  LoopbackHttpServer refusing([](const LoopbackHttpServer::Request&) {
    return LoopbackHttpServer::Reply{500, "oops"};
  });
  const auto refused = Login(refusing.url(""), "k", "a@b", "p");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Message, "Login failed");
  EXPECT_FALSE(LoadCredentials());

  // A renewal answered without tokens fails and leaves the stored sign-in as it was.
  ASSERT_TRUE(SaveCredentials({"a@b", "access", "refresh", "user", 1}));
  // Valid JSON without the token members: it parses with empty tokens and is stopped by the check
  // ahead of saving.
  LoopbackHttpServer tokenless([](const LoopbackHttpServer::Request&) {
    return LoopbackHttpServer::Reply{200, R"({"error":"not now"})"};
  });
  const auto renewed = RefreshToken(tokenless.url(""), "k", "refresh");
  ASSERT_FALSE(renewed);
  EXPECT_EQ(renewed.error().text(), "the answer holds no tokens");
  EXPECT_EQ(LoadCredentials()->AccessToken, "access");
}

TEST_F(SignIn, ATokenLifetimeBeyondTheClockStopsAtItsEnd) {
  LoopbackHttpServer tokens([](const LoopbackHttpServer::Request&) {
    return LoopbackHttpServer::Reply{
        200, R"({"access_token":"a","refresh_token":"r","expires_in":9223372036854775807,"user":{"id":"u"}})"};
  });
  // The lifetime is the largest signed 64-bit value, so adding the current time would overflow; a
  // sum wrapped to a negative number would put the expiry in the past.
  const auto refreshed = RefreshToken(tokens.url(""), "k", "r");
  ASSERT_TRUE(refreshed) << refreshed.error().text();
  ASSERT_TRUE(refreshed->Success);
  EXPECT_EQ(LoadCredentials()->ExpiresAt, std::numeric_limits<std::int64_t>::max());
  EXPECT_TRUE(IsLoggedIn());
}

}  // namespace
}  // namespace dravonik::auth

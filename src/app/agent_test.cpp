// The start and stop sequence against the real local backend. Each test runs in a process of its own, as the agent
// does.
#include "app/agent.h"

#include <gtest/gtest.h>

#include <chrono>

#include "auth/credentials.h"
#include "config/config.h"
#include "tests/support/local_backend.h"
#include "tests/support/signed_in.h"

namespace dravonik {
namespace {

// Each test gets its own Agent and overridden backend variables; useBackend lays a second pair of
// overrides over them. setURL and setKey are declared after url and key, so they are destroyed
// first and the overrides come off in reverse order.
class StartSequence : public BackendTest {
 protected:
  Json row() const { return backend.DeviceRow(machine.deviceID); }
  // The stored credentials, changed.
  template <typename Change>
  void changeStored(Change change) {
    // Dereferenced without a check, so a user must have been signed in before.
    auth::Credentials credentials = *auth::LoadCredentials();
    change(credentials);
    ASSERT_TRUE(auth::SaveCredentials(credentials));
  }

  TestMachine machine;
  Agent agent;
  ScopedEnv url{"SUPABASE_URL", ""};
  ScopedEnv key{"SUPABASE_ANON_KEY", ""};
  std::unique_ptr<ScopedEnv> setURL, setKey;

  void useBackend() {
    setURL = std::make_unique<ScopedEnv>("SUPABASE_URL", backend.url);
    setKey = std::make_unique<ScopedEnv>("SUPABASE_ANON_KEY", backend.anonKey);
  }
};

TEST_F(StartSequence, RegistersOnlineAndStopsOffline) {
  useBackend();
  const std::string owner = machine.SignInNewUser(backend, "start");
  ASSERT_FALSE(owner.empty());
  ASSERT_TRUE(startAgent());
  EXPECT_EQ(row()["owner_id"], owner);
  EXPECT_EQ(row()["is_online"], true);
  stopAgent();
  EXPECT_EQ(row()["is_online"], false);
}

TEST_F(StartSequence, ExpiredCredentialsAreRefreshed) {
  useBackend();
  ASSERT_FALSE(machine.SignInNewUser(backend, "expired").empty());
  const std::string oldRefresh = auth::LoadCredentials()->RefreshToken;
  // Only the expiry changes, so IsLoggedIn turns false while the refresh token stays usable.
  changeStored([](auth::Credentials& c) { c.ExpiresAt = 1; });
  ASSERT_TRUE(startAgent());
  // A different token in the store shows that the renewed credentials were saved, not just kept in
  // the Agent.
  EXPECT_NE(auth::LoadCredentials()->RefreshToken, oldRefresh);
  EXPECT_TRUE(auth::IsLoggedIn());
  EXPECT_EQ(row()["is_online"], true);
}

TEST_F(StartSequence, UnusableCredentials) {
  useBackend();
  // All three starts can share one Agent because each fails in ensureCredentials, before a token
  // provider, device or thread exists.
  const auto started = startAgent();  // nothing stored
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "no credentials found - run agent interactively to login first");

  ASSERT_FALSE(machine.SignInNewUser(backend, "norefresh").empty());
  changeStored([](auth::Credentials& c) { c.ExpiresAt = 1, c.RefreshToken = ""; });
  EXPECT_EQ(startAgent().error().text(), "no credentials found - run agent interactively to login first");

  // ExpiresAt is still 1 from the change above, so this start gets past the check for a missing
  // token and fails at the renewal itself.
  changeStored([](auth::Credentials& c) { c.RefreshToken = "refused"; });
  EXPECT_EQ(startAgent().error().text(), "authentication required - run agent interactively first");
}

TEST_F(StartSequence, ConfigurationMissing) {
  // With a default backend, leaving the variables unset need not make config::Load fail.
  if (!config::BuiltInDefaults().SupabaseURL.empty()) GTEST_SKIP() << "this build has a default backend";
  const auto started = startAgent();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "failed to load config: SUPABASE_URL is required");
}

}  // namespace
}  // namespace dravonik

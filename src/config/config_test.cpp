/*
 * Checks that environment values win over defaults and that a value missing from both is an error.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/environment.h"

namespace dravonik::config {
namespace {

TEST(Config, EnvironmentOverridesDefaults) {
  // The test sets all three variables itself, so the machine's own environment does not decide the
  // result.
  ScopedEnv url("SUPABASE_URL", "http://127.0.0.1:1");
  ScopedEnv key("SUPABASE_ANON_KEY", "");
  ScopedEnv name("DEVICE_NAME", "desk");
  const auto config = LoadWith({"https://default.example", "default-key"});
  ASSERT_TRUE(config);
  EXPECT_EQ(config->SupabaseURL, "http://127.0.0.1:1");
  EXPECT_EQ(config->SupabaseAnonKey, "default-key");  // set but empty counts as not set
  EXPECT_EQ(config->DeviceName, "desk");
  EXPECT_EQ(config->DeviceID, "");
  EXPECT_EQ(config->APIKey, "");
  EXPECT_EQ(config->HeartbeatInterval, 30);
}

TEST(Config, RequiredValues) {
  ScopedEnv url("SUPABASE_URL", "");
  ScopedEnv key("SUPABASE_ANON_KEY", "");
  // With both values missing, the URL is the one reported.
  EXPECT_EQ(LoadWith({"", ""}).error().text(), "SUPABASE_URL is required");
  EXPECT_EQ(LoadWith({"https://x", ""}).error().text(), "SUPABASE_ANON_KEY is required");
}

}  // namespace
}  // namespace dravonik::config

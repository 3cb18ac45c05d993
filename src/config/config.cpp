/*
 * Builds the configuration from environment values, which win over the given defaults, and returns
 * an error while the URL or key is still empty.
 */
#include "config/config.h"

#include "config/build_settings.h"
#include "platform/process.h"

namespace dravonik::config {

Defaults BuiltInDefaults() { return {settings::kDefaultSupabaseURL, settings::kDefaultSupabaseAnonKey}; }

Result<Config> LoadWith(const Defaults& defaults) {
  const auto fromEnvironment = [](const char* name, const std::string& fallback) {
    std::string value = platform::GetEnv(name);
    return value.empty() ? fallback : value;
  };
  Config config;
  config.SupabaseURL = fromEnvironment("SUPABASE_URL", defaults.SupabaseURL);
  config.SupabaseAnonKey = fromEnvironment("SUPABASE_ANON_KEY", defaults.SupabaseAnonKey);
  // Has no default and no check, so an empty name reaches the caller.
  config.DeviceName = platform::GetEnv("DEVICE_NAME");
  config.HeartbeatInterval = 30;

  // Tested after the fallback, so both sources were empty.
  if (config.SupabaseURL.empty()) return Fail("SUPABASE_URL is required");
  if (config.SupabaseAnonKey.empty()) return Fail("SUPABASE_ANON_KEY is required");
  return config;
}

Result<Config> Load() { return LoadWith(BuiltInDefaults()); }

}  // namespace dravonik::config

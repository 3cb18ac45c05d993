#pragma once

#include <string>

#include "base/error.h"

namespace dravonik::config {

struct Config {
  std::string SupabaseURL;
  std::string SupabaseAnonKey;
  std::string DeviceName;
  std::string DeviceID;  // left empty
  std::string APIKey;    // left empty
  int HeartbeatInterval = 30;  // seconds
};

// The built-in defaults, given by the build's settings.
struct Defaults {
  std::string SupabaseURL;
  std::string SupabaseAnonKey;
};
Defaults BuiltInDefaults();

// A fresh configuration from the environment ("SUPABASE_URL", "SUPABASE_ANON_KEY", "DEVICE_NAME"; set but empty
// counts as not set) with the built-in defaults.
Result<Config> Load();

// The same with the defaults given.
Result<Config> LoadWith(const Defaults& defaults);

}  // namespace dravonik::config

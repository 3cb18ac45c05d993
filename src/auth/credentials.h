#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace dravonik::auth {

// The stored sign-in: one compact JSON object in ".credentials", kept per user and machine-wide.
struct Credentials {
  std::string Email;
  std::string AccessToken;
  std::string RefreshToken;
  std::string UserID;
  std::int64_t ExpiresAt = 0;  // seconds since 1970-01-01 UTC
};

// The file's text: keys in the record's order ("email", "access_token", "refresh_token", "user_id", "expires_at").
Result<std::string> EncodeCredentials(const Credentials& credentials);
Result<Credentials> DecodeCredentials(std::string_view text);

// The preferred credentials file (its folder is created): per user, else machine-wide, else beside the executable.
std::string GetCredentialsPath();

// Writes the per-user and the machine-wide copy; succeeds when either is written.
Result<> SaveCredentials(const Credentials& credentials);

// The first copy that reads and parses: machine-wide, per user, beside the executable.
Result<Credentials> LoadCredentials();

// Every place a copy may lie, in the read order of LoadCredentials: machine-wide, per user, beside the executable.
std::vector<std::string> CredentialsLocations();

// Removes the preferred copy (its removal decides the result) and every other copy.
Result<> ClearCredentials();

// Stored credentials that load and have not expired (usable up to the second of expiry).
bool IsLoggedIn();

}  // namespace dravonik::auth

#pragma once

#include <string>

#include "auth/credentials.h"
#include "base/error.h"

namespace dravonik::auth {

// Outcome of a sign-in or a token refresh; `Message` is meant for the person signing in.
struct AuthResult {
  bool Success = false;
  std::string UserID;
  std::string Email;
  std::string AccessToken;
  std::string Message;
  bool Approved = false;
};

// What the sign-in dialog needs to reach the backend.
struct AuthConfig {
  std::string SupabaseURL;
  std::string AnonKey;
};

// Signs in with e-mail and password, checks the account's approval and stores the credentials.
Result<AuthResult> Login(const std::string& supabaseURL, const std::string& anonKey, const std::string& email,
                         const std::string& password);

// Whether an administrator has approved the account.
Result<bool> CheckUserApproval(const std::string& supabaseURL, const std::string& anonKey,
                               const std::string& accessToken, const std::string& userID);

// Renews the tokens with the refresh token and stores them (the approval is not asked again).
Result<AuthResult> RefreshToken(const std::string& supabaseURL, const std::string& anonKey,
                                const std::string& refreshToken);

// What a renewal with a refresh token came to; transport failures are errors.
struct Renewal {
  enum class Outcome {
    Renewed,  // new tokens, stored (a failure to store them is ignored)
    Refused,  // the auth service refused the refresh token
  };
  Outcome outcome = Outcome::Refused;
  Credentials credentials;  // Renewed: the new credentials
};

// RefreshToken with the whole new credentials as its result (the rotated refresh token and the expiry included).
Result<Renewal> RenewCredentials(const std::string& supabaseURL, const std::string& anonKey,
                                 const std::string& refreshToken);

}  // namespace dravonik::auth

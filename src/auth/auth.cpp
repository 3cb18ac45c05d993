/*
 * Signs in and renews tokens over HTTP, turning the auth service's answers into stored credentials
 * or a message for the user. Login posts the password, parses the tokens, asks for the approval
 * with the new access token and saves afterwards, so an unapproved account leaves nothing stored.
 * RenewCredentials takes the same token path without the approval, and RefreshToken narrows its
 * result to an AuthResult. Transport failures and unreadable token answers come back as errors,
 * refusals as a value with Success false or outcome Refused.
 */
#include "auth/auth.h"

#include <chrono>
#include <cstdio>
#include <limits>

#include "auth/credentials.h"
#include "backend/request.h"
#include "base/json.h"

namespace dravonik::auth {
namespace {

using namespace std::chrono_literals;

// Members the answer leaves out keep these defaults, so a parsed answer may still hold empty
// tokens; RenewCredentials checks for that.
struct TokenAnswer {
  std::string accessToken;
  std::string refreshToken;
  std::int64_t expiresIn = 0;
  std::string userID;
  std::string email;
};

// The token endpoint's answer: "access_token", "refresh_token", "expires_in" and "user" with "id" and "email".
Result<TokenAnswer> parseTokenAnswer(const std::string& body) {
  auto parsed = DecodeJSON(body);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return Failf("json: cannot unmarshal {} into the token response", parsed->type_name());
  TokenAnswer answer;
  for (const auto& [key, target] :
       {std::pair{"access_token", &answer.accessToken}, {"refresh_token", &answer.refreshToken}}) {
    auto value = TextMember(*parsed, key);
    if (!value) return std::unexpected(value.error());
    *target = std::move(*value);
  }
  // Missing or null leaves the lifetime at 0. 3600 is accepted, while 3600.0 and "3600" are
  // errors, since neither is parsed as an integer.
  if (const auto expires = parsed->find("expires_in"); expires != parsed->end() && !expires->is_null()) {
    if (!expires->is_number_integer()) return Fail("json: cannot unmarshal into field \"expires_in\" of type int");
    answer.expiresIn = expires->get<std::int64_t>();
  }
  if (const auto user = parsed->find("user"); user != parsed->end() && !user->is_null()) {
    if (!user->is_object()) return Failf("json: cannot unmarshal {} into field \"user\"", user->type_name());
    for (const auto& [key, target] : {std::pair{"id", &answer.userID}, {"email", &answer.email}}) {
      auto value = TextMember(*user, key);
      if (!value) return std::unexpected(value.error());
      *target = std::move(*value);
    }
  }
  return answer;
}

// Now plus the token's lifetime; a lifetime past the range of the time stamp stops at its end instead of wrapping.
std::int64_t expiryAfter(std::int64_t now, std::int64_t lifetime) {
  constexpr auto kLatest = std::numeric_limits<std::int64_t>::max();
  // Tests by subtraction because the sum itself could overflow: with now 1000 and the largest
  // lifetime, 1000 > 0 gives kLatest; with 3600 the result is 4600. The lifetime > 0 check comes
  // first, since subtracting a negative one would overflow too.
  return lifetime > 0 && now > kLatest - lifetime ? kLatest : now + lifetime;
}

Credentials credentialsFrom(const TokenAnswer& answer) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // Filled by position: e-mail, access token, refresh token and user id are all strings, so a
  // swapped pair would still compile.
  return Credentials{answer.email, answer.accessToken, answer.refreshToken, answer.userID,
                     expiryAfter(now.count(), answer.expiresIn)};
}

Result<backend::Response> postToken(const std::string& supabaseURL, const std::string& anonKey, const char* grant,
                                    Json body) {
  const backend::Client client(supabaseURL, anonKey);
  return client.Send({.method = "POST",
                      .path = std::string("/auth/v1/token?grant_type=") + grant,
                      .body = std::move(body),
                      .timeout = 15s});
}

// The auth service's own words for a refused sign-in.
std::string failureMessage(const std::string& body) {
  const auto parsed = DecodeJSON(body);
  if (parsed && parsed->is_object()) {
    // The first key that holds a string wins, so `error_description` goes before `msg`. A body
    // such as oops, which is not a JSON object, ends in the general text below.
    for (const char* key : {"error_description", "msg"}) {
      if (const auto found = parsed->find(key); found != parsed->end() && found->is_string())
        return found->get<std::string>();
    }
  }
  return "Login failed";
}

}  // namespace

Result<bool> CheckUserApproval(const std::string& supabaseURL, const std::string& anonKey,
                               const std::string& accessToken, const std::string& userID) {
  const backend::Client client(supabaseURL, anonKey);
  auto response = client.Send({.method = "GET",
                               .path = "/rest/v1/user_approvals",
                               .query = {{"user_id", "eq." + userID}, {"select", "approved"}},
                               .bearer = accessToken,
                               .timeout = 10s});
  if (!response) return std::unexpected(response.error());
  // The status is not examined: the body must be an array of rows with a boolean "approved".
  auto parsed = DecodeJSON(response->body);
  if (!parsed) return std::unexpected(parsed.error());
  // This is where a refused token shows up: the service then answers with an error object, which
  // is not an array.
  if (!parsed->is_array()) return Failf("json: cannot unmarshal {} into the approval rows", parsed->type_name());
  bool approved = false;
  for (size_t i = 0; i < parsed->size(); ++i) {
    const Json& row = (*parsed)[i];
    if (!row.is_object()) return Failf("json: cannot unmarshal {} into an approval row", row.type_name());
    // Starts anew for each row: a missing or null `approved` counts as not approved.
    bool value = false;
    if (const auto found = row.find("approved"); found != row.end() && !found->is_null()) {
      if (!found->is_boolean())
        return Failf("json: cannot unmarshal {} into field \"approved\" of type bool", found->type_name());
      value = found->get<bool>();
    }
    // The first row decides, though later ones are still checked for their types: false then true
    // gives false, and no rows at all leaves false.
    if (i == 0) approved = value;
  }
  return approved;
}

Result<AuthResult> Login(const std::string& supabaseURL, const std::string& anonKey, const std::string& email,
                         const std::string& password) {
  auto response = postToken(supabaseURL, anonKey, "password", Json{{"email", email}, {"password", password}});
  if (!response) return Wrap(response.error(), "connection failed");

  // Success and Approved start out false, so the refusals below set just the message.
  AuthResult result;
  if (response->status != 200) {
    result.Message = failureMessage(response->body);
    return result;
  }
  auto answer = parseTokenAnswer(response->body);
  if (!answer) return Wrap(answer.error(), "failed to parse response");

  const auto approved = CheckUserApproval(supabaseURL, anonKey, answer->accessToken, answer->userID);
  // A failed check blocks the sign-in with a message, not an error, and its cause is not passed
  // on.
  if (!approved) {
    result.Message = "Could not verify account approval";
    return result;
  }
  if (!*approved) {
    result.Message = "Your account is pending approval.\nPlease wait for an administrator to approve your account.";
    return result;
  }

  std::printf("📁 Saving credentials to: %s\n", GetCredentialsPath().c_str());
  // Without stored credentials the sign-in counts as failed, even though the tokens were issued
  // and the account is approved.
  if (auto saved = SaveCredentials(credentialsFrom(*answer)); !saved) {
    std::printf("❌ Failed to save credentials: %s\n", saved.error().text().c_str());
    result.Message = "Login succeeded but failed to save credentials: " + saved.error().text();
    return result;
  }
  std::printf("✅ Credentials saved successfully\n");
  std::fflush(stdout);
  return AuthResult{true, answer->userID, answer->email, answer->accessToken, "Login successful", true};
}

Result<Renewal> RenewCredentials(const std::string& supabaseURL, const std::string& anonKey,
                                 const std::string& refreshToken) {
  auto response = postToken(supabaseURL, anonKey, "refresh_token", Json{{"refresh_token", refreshToken}});
  if (!response) return std::unexpected(response.error());
  // Renewal{} defaults to Refused, and every status but 200 lands here.
  if (response->status != 200) return Renewal{};
  auto answer = parseTokenAnswer(response->body);
  if (!answer) return std::unexpected(answer.error());
  // An answer without tokens would replace working credentials, and their stored copies, with unusable ones.
  if (answer->accessToken.empty() || answer->refreshToken.empty()) return Fail("the answer holds no tokens");
  // Built before saving, so the caller gets the new tokens even when storing them fails.
  Renewal renewal{Renewal::Outcome::Renewed, credentialsFrom(*answer)};
  (void)SaveCredentials(renewal.credentials);
  return renewal;
}

Result<AuthResult> RefreshToken(const std::string& supabaseURL, const std::string& anonKey,
                                const std::string& refreshToken) {
  auto renewal = RenewCredentials(supabaseURL, anonKey, refreshToken);
  if (!renewal) return std::unexpected(renewal.error());
  if (renewal->outcome == Renewal::Outcome::Refused) return AuthResult{.Message = "Token refresh failed"};
  const Credentials& renewed = renewal->credentials;
  // Approved stays false because the approval was not asked, so callers must not read it as a
  // withdrawal.
  return AuthResult{true, renewed.UserID, renewed.Email, renewed.AccessToken, "", false};
}

}  // namespace dravonik::auth

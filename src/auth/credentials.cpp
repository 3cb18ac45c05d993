/*
 * Stores one sign-in record as a JSON text file in up to three places and finds it again. Saving
 * encodes the record once and writes the same text under the per-user and the machine-wide root.
 * Loading walks the candidate paths and stops at the first one that both reads and decodes, so a
 * missing or corrupt copy gives way to the next. Nothing is cached between calls: the roots are
 * asked for anew each time, and the files themselves are the only shared state.
 */
#include "auth/credentials.h"

#include <chrono>
#include <optional>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"

namespace dravonik::auth {
namespace {

constexpr const char* kFolder = "DravonikAgent";
constexpr const char* kFileName = ".credentials";

std::string folderUnder(const std::string& root) { return platform::JoinPath(root, kFolder); }
std::string fileUnder(const std::string& root) { return platform::JoinPath(folderUnder(root), kFileName); }

std::optional<std::string> executableFolder() {
  auto path = platform::ExecutablePath();
  if (!path) return std::nullopt;
  return platform::DirName(*path);
}

// Wall-clock time, because the result is compared with ExpiresAt, which counts from the same
// epoch; a steady clock has no such fixed origin.
std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// The object is put together by hand to keep the key order, since a Json object would come out
// with sorted keys, "access_token" ahead of "email". Only the values pass through EncodeJSON,
// which adds their quotes and escapes.
Result<std::string> EncodeCredentials(const Credentials& c) {
  std::string text = "{";
  const std::pair<const char*, const std::string*> fields[] = {{"email", &c.Email},
                                                               {"access_token", &c.AccessToken},
                                                               {"refresh_token", &c.RefreshToken},
                                                               {"user_id", &c.UserID}};
  for (const auto& [key, value] : fields) {
    auto encoded = EncodeJSON(Json(*value));
    if (!encoded) return std::unexpected(encoded.error());
    text += fmt::format("\"{}\":{},", key, *encoded);
  }
  // The loop leaves a comma after each text member, so this member must come last. In the format
  // string "}}" stands for one closing brace: 1766150000 gives "expires_at":1766150000 followed by
  // the brace that ends the object.
  text += fmt::format("\"expires_at\":{}}}", c.ExpiresAt);
  return text;
}

Result<Credentials> DecodeCredentials(std::string_view text) {
  auto parsed = DecodeJSON(text);
  if (!parsed) return std::unexpected(parsed.error());
  // Text such as [] is valid JSON and gets past the parser, so the kind of value is checked before
  // members are looked up.
  if (!parsed->is_object()) return Failf("json: cannot unmarshal {} into credentials", parsed->type_name());
  Credentials c;
  const std::pair<const char*, std::string*> fields[] = {{"email", &c.Email},
                                                         {"access_token", &c.AccessToken},
                                                         {"refresh_token", &c.RefreshToken},
                                                         {"user_id", &c.UserID}};
  for (const auto& [key, target] : fields) {
    auto value = TextMember(*parsed, key);
    // One bad member, such as a number under "email", fails the whole decode, so a caller gets no
    // half-filled record.
    if (!value) return std::unexpected(value.error());
    *target = std::move(*value);
  }
  // A missing or null expiry is accepted and leaves ExpiresAt at 0, which IsLoggedIn then treats
  // as long expired.
  if (const auto expires = parsed->find("expires_at"); expires != parsed->end() && !expires->is_null()) {
    // Fractions and quoted numbers are refused here; get would otherwise cut 1.5 down to 1.
    if (!expires->is_number_integer()) return Fail("json: cannot unmarshal into field \"expires_at\" of type int64");
    c.ExpiresAt = expires->get<std::int64_t>();
  }
  return c;
}

// Asking for the path has a side effect: creating the folder is the test of whether a root can be
// used. An empty root, or one whose folder cannot be created, passes the choice on to the next
// place.
std::string GetCredentialsPath() {
  if (const std::string user = platform::UserConfigRoot(); !user.empty() && platform::CreateFolders(folderUnder(user)))
    return fileUnder(user);
  if (const std::string machine = platform::MachineDataRoot();
      !machine.empty() && platform::CreateFolders(folderUnder(machine)))
    return fileUnder(machine);
  // The last resort puts the file directly in the executable's folder, without the kFolder level
  // and without creating anything.
  return platform::JoinPath(executableFolder().value_or(""), kFileName);
}

Result<> SaveCredentials(const Credentials& credentials) {
  auto text = EncodeCredentials(credentials);
  if (!text) {
    log::Printf("❌ Failed to marshal credentials: {}", text.error());
    return std::unexpected(text.error());
  }

  // The two writes are independent, so a failure of the first does not keep the second from being
  // tried. Either one sets saved; lastError matters only when neither did.
  bool saved = false;
  std::optional<Error> lastError;

  const std::string user = platform::UserConfigRoot();
  log::Printf("📁 APPDATA={}", user);
  if (!user.empty()) {
    log::Printf("📁 Creating dir: {}", folderUnder(user));
    if (auto made = platform::CreateFolders(folderUnder(user)); !made) {
      log::Printf("❌ Failed to create AppData dir: {}", made.error());
    } else {
      log::Printf("📁 Writing to: {}", fileUnder(user));
      // The scope goes with the root: User for this copy, Machine for the one under the
      // machine-wide root.
      if (auto written = platform::WriteSecretFile(fileUnder(user), *text, platform::SecretScope::User); !written) {
        log::Printf("❌ Failed to write to AppData: {}", written.error());
        lastError = written.error();
      } else {
        log::Printf("✅ Saved to AppData: {}", fileUnder(user));
        saved = true;
      }
    }
  }

  const std::string machine = platform::MachineDataRoot();
  log::Printf("📁 ProgramData={}", machine);
  if (!machine.empty() && platform::CreateFolders(folderUnder(machine))) {
    if (auto written = platform::WriteSecretFile(fileUnder(machine), *text, platform::SecretScope::Machine); !written) {
      log::Printf("⚠️ Failed to write to ProgramData: {}", written.error());
      lastError = written.error();
    } else {
      log::Printf("✅ Saved to ProgramData: {}", fileUnder(machine));
      saved = true;
    }
  }

  // One written copy is enough for success; a failure of the other is then visible only in the
  // log.
  if (saved) {
    log::Print("✅ Credentials saved successfully");
    return {};
  }
  // lastError is still empty when no write was attempted, for example when both roots are empty,
  // so a general error takes its place.
  const Error error = lastError.value_or(Error("no location to store the credentials"));
  log::Printf("❌ Failed to save credentials anywhere: {}", error);
  return std::unexpected(error);
}

// Builds paths only: no folder is created and no file is looked for, so callers must expect
// entries that do not exist. Unknown roots are left out, which gives between zero and three
// entries.
std::vector<std::string> CredentialsLocations() {
  std::vector<std::string> candidates;
  if (const std::string machine = platform::MachineDataRoot(); !machine.empty())
    candidates.push_back(fileUnder(machine));
  if (const std::string user = platform::UserConfigRoot(); !user.empty()) candidates.push_back(fileUnder(user));
  if (const auto folder = executableFolder()) candidates.push_back(platform::JoinPath(*folder, kFileName));
  return candidates;
}

// Each failure overwrites the one before, so when no copy loads the error is that of the last
// candidate. The general message appears only when there was no candidate at all.
Result<Credentials> LoadCredentials() {
  std::optional<Error> lastError;
  for (const std::string& path : CredentialsLocations()) {
    auto text = platform::ReadFile(path);
    if (!text) {
      lastError = text.error();
      continue;
    }
    auto credentials = DecodeCredentials(*text);
    if (!credentials) {
      lastError = credentials.error();
      continue;
    }
    log::Printf("📁 Loaded credentials from: {}", path);
    return credentials;
  }
  return std::unexpected(lastError.value_or(Error("no credentials found in any location")));
}

Result<> ClearCredentials() {
  const std::string preferred = GetCredentialsPath();
  Result<> removed = platform::RemoveFile(preferred);
  for (const std::string& path : CredentialsLocations()) {
    // The preferred copy has already been removed above. Results for the others are dropped, since
    // a copy need not exist in every place.
    if (path != preferred) (void)platform::RemoveFile(path);
  }
  return removed;
}

bool IsLoggedIn() {
  const auto credentials = LoadCredentials();
  // An expiry equal to the current second still counts as logged in. Only the copy that
  // LoadCredentials settles on is judged, and a failed load gives false.
  return credentials && credentials->ExpiresAt >= nowSeconds();
}

}  // namespace dravonik::auth

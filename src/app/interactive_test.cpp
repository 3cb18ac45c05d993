// Silent mode up to the start sequence: when it asks for a sign-in and how it ends without one.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/agent.h"
#include "auth/credentials.h"
#include "platform/files.h"
#include "tests/support/environment.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace dravonik {
namespace {

class SilentMode : public testing::Test {
 protected:
  // Parts whose dialog records what it was asked and returns `answer`; the tray must never be reached.
  InteractiveParts parts() {
    InteractiveParts parts = InteractiveParts::Platform();
    parts.showLoginDialog = [this](const std::string& url, const std::string& key) {
      dialogs.push_back(url + " " + key);
      return answer;
    };
    parts.runTray = [](const device::Device&, std::function<void()>) { ADD_FAILURE() << "the tray was started"; };
    parts.setupFirewall = [] {};
    return parts;
  }

  TempDir root;
  ScopedEnv appData{"APPDATA", platform::JoinPath(root.path(), "user")};
  ScopedEnv programData{"ProgramData", platform::JoinPath(root.path(), "machine")};
  ScopedEnv backendURL{"SUPABASE_URL", "http://127.0.0.1:9"};
  ScopedEnv backendKey{"SUPABASE_ANON_KEY", "anon-key"};
  std::vector<std::string> dialogs;
  std::optional<auth::AuthResult> answer;
};

TEST_F(SilentMode, SignInClosedOrRefusedEndsTheMode) {
  auth::AuthResult refused;
  refused.Message = "Invalid login credentials";
  for (const auto& given : {std::optional<auth::AuthResult>(), std::optional(refused)}) {
    answer = given;
    LogCapture log;
    runInteractiveWith(parts());  // returns: the process ends with exit code 0
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{"🔐 Login påkrævet...", "❌ Login annulleret eller fejlet"}));
  }
  EXPECT_EQ(dialogs, (std::vector<std::string>(2, "http://127.0.0.1:9 anon-key")));
}

TEST_F(SilentMode, CredentialsThatStopReadingAreClearedAndSignInIsShown) {
  ASSERT_TRUE(auth::SaveCredentials({"a@b.c", "access", "refresh", "user-1", 4102444800}));
  ASSERT_TRUE(auth::IsLoggedIn());
  InteractiveParts changed = parts();
  int loads = 0;
  // The copy changes between the check and the load.
  changed.loadCredentials = [&loads]() -> Result<auth::Credentials> {
    if (++loads == 1) return Fail("invalid character 'x' looking for beginning of value");
    return auth::LoadCredentials();
  };
  LogCapture log;
  runInteractiveWith(changed);
  const auto messages = log.Messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "⚠️  Kunne ikke indlæse gemte credentials, log venligst ind igen"),
            messages.end());
  EXPECT_EQ(std::vector<std::string>(messages.end() - 2, messages.end()),
            (std::vector<std::string>{"🔐 Login påkrævet...", "❌ Login annulleret eller fejlet"}));
  EXPECT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(loads, 1);
  for (const auto& path : auth::CredentialsLocations()) EXPECT_FALSE(platform::PathExists(path)) << path;
}

}  // namespace
}  // namespace dravonik

/*
 * Signs in on the terminal in a loop that only a successful login or the end of the input leaves.
 * Each round reads both values anew, so nothing typed earlier is kept.
 */
#include "ui/login_prompt.h"

#include <cstdio>
#include <string_view>

#include "platform/terminal.h"

namespace dravonik::ui {
namespace {

// Written by length, since a string_view need not end in a null; the flush shows the line before
// the next blocking step.
void say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

std::optional<auth::AuthResult> PromptForLogin(const std::string& supabaseURL, const std::string& anonKey) {
  say("Sign in to Dravonik");
  while (true) {
    const auto email = platform::ReadInputLine("Email: ", false);
    if (!email) break;
    const auto password = platform::ReadInputLine("Password: ", true);
    if (!password) break;
    if (email->empty() || password->empty()) {
      say("Please enter email and password");
      continue;
    }
    say("Signing in...");
    const auto result = auth::Login(supabaseURL, anonKey, *email, *password);
    // No result means the request itself failed; a result without Success carries the reason in
    // Message.
    if (!result) {
      say("Connection error");
      say("Could not connect to server:\n" + result.error().text());
    } else if (result->Success) {
      say("Login successful!");
      return *result;
    } else {
      say(result->Message);
    }
  }
  say("");  // the prompt's line ends with the input
  return std::nullopt;
}

}  // namespace dravonik::ui

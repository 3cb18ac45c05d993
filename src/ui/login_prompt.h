#pragma once

#include <optional>
#include <string>

#include "auth/auth.h"

namespace dravonik::ui {

// The sign-in dialog's steps and texts on the terminal, for a machine without a display: the e-mail address and the
// password from standard input (the password not echoed on a terminal), the messages on standard output. A failed try
// asks again; the end of the input ends it without a result.
std::optional<auth::AuthResult> PromptForLogin(const std::string& supabaseURL, const std::string& anonKey);

}  // namespace dravonik::ui

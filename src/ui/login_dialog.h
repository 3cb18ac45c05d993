#pragma once

#include <optional>
#include <string>

#include "auth/auth.h"

namespace dravonik::ui {

// The sign-in dialog of the silent interactive mode: e-mail, password and a button that signs in (auth::Login). Blocks
// the calling thread in the dialog's own event loop until it closes; returns the successful sign-in, or none when it
// was closed without one.
std::optional<auth::AuthResult> ShowLoginDialog(const std::string& supabaseURL, const std::string& anonKey);

}  // namespace dravonik::ui

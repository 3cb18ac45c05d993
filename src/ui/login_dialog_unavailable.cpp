/*
 * Logs that the sign-in dialog is not available and returns no result at once.
 */
#include "app/not_available.h"
#include "ui/login_dialog.h"

namespace dravonik::ui {

std::optional<auth::AuthResult> ShowLoginDialog(const std::string&, const std::string&) {
  log::Printf("the sign-in dialog {}", kNotAvailable);
  return std::nullopt;
}

}  // namespace dravonik::ui

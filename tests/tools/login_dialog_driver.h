#pragma once

#include <nlohmann/json.hpp>
#include <string>

// Drives the sign-in dialog of the running process from another thread, as a person would: finds its window, types
// into its fields, presses its button, reads and answers its message boxes. Each operation answers with a JSON object
// ({"error": "..."} when it could not act). Implemented with the Win32 functions and with Qt.
namespace dravonik::test::login_dialog {

// Waits for the dialog's window; describes it and its controls.
nlohmann::json Window(double timeoutSeconds);
// Sets the text of the field "email" or "password".
nlohmann::json Type(const std::string& field, const std::string& text);
// Presses the sign-in button (without waiting for what it does).
nlohmann::json Click();
// Waits for a message box owned by the dialog; its title, text and icon, and the dialog's state.
nlohmann::json Box(double timeoutSeconds);
// Presses OK on the message box and waits until it has gone.
nlohmann::json Ok(double timeoutSeconds);
// The dialog's fields, status line and button.
nlohmann::json State();
// Closes the dialog's window as its close box does.
nlohmann::json Close();

}  // namespace dravonik::test::login_dialog

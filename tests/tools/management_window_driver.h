#pragma once

#include <nlohmann/json.hpp>
#include <string>

// Drives the management window of the running process from another thread, as a person would: reads its labels and
// buttons (with the colours they are painted in), presses buttons, fills in and answers its dialogs. Each operation
// answers with a JSON object ({"error": "..."} when it could not act).
namespace dravonik::test::management_window {

// The window: title, size, labels and buttons (text, importance, colour), the
// background's colour, and the dialog on top, if any.
nlohmann::json State();
// Presses the window's button with that text (without waiting for what it does).
nlohmann::json Press(const std::string& text);
// Moves the pointer over the window's button with that text; its colour there.
nlohmann::json Hover(const std::string& text, double timeoutSeconds);
// Waits for a dialog (with that title, when given): its kind ("message", "login", "progress"), title, text, icon and
// buttons.
nlohmann::json Dialog(const std::string& title, double timeoutSeconds);
// Waits until no dialog is open.
nlohmann::json NoDialog(double timeoutSeconds);
// Sets the text of the sign-in form's field "email" or "password".
nlohmann::json Type(const std::string& field, const std::string& text);
// Presses the dialog's button with that text.
nlohmann::json Answer(const std::string& button);
// Closes the window as its close box does.
nlohmann::json Close();

}  // namespace dravonik::test::management_window

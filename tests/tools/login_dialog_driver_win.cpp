// The Win32 side of the sign-in dialog's driver: the dialog's window found by its class, its controls by their ids,
// message boxes by the dialog class "#32770" and their owner. Queries are sent with a time-out (the dialog's thread
// does not answer while it signs in); actions are posted, as input would be.
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

#include "login_dialog_driver.h"
#include "platform/windows/strings_win.h"

namespace dravonik::test::login_dialog {
namespace {

using platform::Narrow;
using platform::Widen;
using Clock = std::chrono::steady_clock;

// The limit holds for each message, not for a whole operation: an operation that reads several
// texts may wait several times as long.
constexpr UINT kQueryTimeoutMs = 5000;

// Matches by class alone, whatever the title. The handle is looked up for each operation, since
// the window may have been destroyed in between.
HWND dialogWindow() { return FindWindowW(L"DravonikAgentLoginClass", nullptr); }

std::string textOf(HWND window) {
  DWORD_PTR length = 0;
  // Zero means that the message failed or timed out. The marker text keeps that apart from a
  // control that is really empty, which gives "".
  if (SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, kQueryTimeoutMs, &length) == 0) {
    return "<no answer>";
  }
  // The length excludes the ending null but WM_GETTEXT counts it in the buffer size. For "abc" the
  // length is 3, the buffer 4 and the copied count 3, so the resize below drops the null again.
  std::wstring text(length + 1, L'\0');
  DWORD_PTR copied = 0;
  SendMessageTimeoutW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()), SMTO_ABORTIFHUNG,
                      kQueryTimeoutMs, &copied);
  // The text may have changed between the two messages, so the copied count decides. If the second
  // message fails it is still 0 and the result is empty.
  text.resize(copied);
  return Narrow(text);
}

// Reading the class sends no message to the window, so this answers even while the dialog's thread
// is busy.
std::string classOf(HWND window) {
  wchar_t name[256] = {};
  GetClassNameW(window, name, 256);
  return Narrow(name);
}

// Polls `find` until it gives a window or the time is up.
template <typename Find>
HWND waitFor(Find find, double timeoutSeconds) {
  // The steady clock keeps the wait right when the system time is changed.
  const auto deadline = Clock::now() + std::chrono::duration<double>(timeoutSeconds);
  while (true) {
    if (HWND found = find()) return found;
    // Checked after the look, so a time-out of 0 still looks once. The sleep may carry the wait
    // about 50 ms past its end.
    if (Clock::now() >= deadline) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

HWND messageBox() {
  const HWND dialog = dialogWindow();
  if (dialog == nullptr) return nullptr;
  // Each call continues after the previous box in the list of top-level windows, and a null parent
  // means the desktop.
  for (HWND box = FindWindowExW(nullptr, nullptr, L"#32770", nullptr); box != nullptr;
       box = FindWindowExW(nullptr, box, L"#32770", nullptr)) {
    // Many dialogs of the system and of other programs share this class; the owner tells the
    // sign-in dialog's box from them.
    if (GetWindow(box, GW_OWNER) == dialog && IsWindowVisible(box)) return box;
  }
  return nullptr;
}

// The numbers must match the ids the dialog gives its controls. An unknown name gives null, which
// Type() reports as a missing field.
HWND control(HWND dialog, const std::string& field) {
  if (field == "email") return GetDlgItem(dialog, 101);
  if (field == "password") return GetDlgItem(dialog, 102);
  if (field == "button") return GetDlgItem(dialog, 103);
  if (field == "status") return GetDlgItem(dialog, 104);
  return nullptr;
}

// Win32 gives edges, the answer holds sizes: edges 10, 20, 110, 50 become [10, 20, 100, 30].
nlohmann::json rectangle(const RECT& rect) {
  return {rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top};
}

// The list is the array on the stack of Window(). Passing its address is sound because
// EnumChildWindows returns only after the last child was handled.
BOOL CALLBACK describeChild(HWND child, LPARAM list) {
  auto& controls = *reinterpret_cast<nlohmann::json*>(list);
  RECT rect;
  GetWindowRect(child, &rect);
  // Turns the two corners from screen into parent coordinates, so the result does not depend on
  // where the dialog stands. With the parent's client area starting at 480, a left edge of 500
  // becomes 20.
  MapWindowPoints(nullptr, GetParent(child), reinterpret_cast<POINT*>(&rect), 2);
  // The function returns a signed number. Unsigned keeps a style with its top bit set from being
  // written as a negative one.
  const auto style = static_cast<unsigned long>(GetWindowLongW(child, GWL_STYLE));
  nlohmann::json described = {{"id", GetDlgCtrlID(child)},
                              {"class", classOf(child)},
                              {"text", textOf(child)},
                              {"style", style},
                              {"exstyle", static_cast<unsigned long>(GetWindowLongW(child, GWL_EXSTYLE))},
                              {"rect", rectangle(rect)}};
  // The edit control gives its masking character, or 0 when it shows plain text.
  if (classOf(child) == "Edit") {
    DWORD_PTR masking = 0;
    SendMessageTimeoutW(child, EM_GETPASSWORDCHAR, 0, 0, SMTO_ABORTIFHUNG, kQueryTimeoutMs, &masking);
    described["password_char"] = static_cast<unsigned long>(masking);
  }
  controls.push_back(described);
  return TRUE;
}

// The defaults describe a box without an icon, so "none" remains when no icon control is met.
struct BoxParts {
  std::string text;
  std::string icon = "none";
};

BOOL CALLBACK readBoxChild(HWND child, LPARAM parts) {
  auto& read = *reinterpret_cast<BoxParts*>(parts);
  if (classOf(child) != "Static") return TRUE;
  const auto style = static_cast<unsigned long>(GetWindowLongW(child, GWL_STYLE));
  // The kind of a static control is a number in the low bits, not a flag, so it must be masked out
  // and compared whole.
  if ((style & SS_TYPEMASK) == SS_ICON) {
    DWORD_PTR icon = 0;
    SendMessageTimeoutW(child, STM_GETICON, 0, 0, SMTO_ABORTIFHUNG, kQueryTimeoutMs, &icon);
    const auto shown = reinterpret_cast<HICON>(icon);
    if (shown == nullptr) return TRUE;
    // The system's icons are shared, so comparing handles identifies them and they must not be
    // destroyed here.
    if (shown == LoadIconW(nullptr, MAKEINTRESOURCEW(32515)))
      read.icon = "warning";  // IDI_WARNING
    else if (shown == LoadIconW(nullptr, MAKEINTRESOURCEW(32513)))
      read.icon = "error";  // IDI_ERROR
    else if (shown == LoadIconW(nullptr, MAKEINTRESOURCEW(32516)))
      read.icon = "information";  // IDI_INFORMATION
    else
      read.icon = "other";
    return TRUE;
  }
  // Empty static controls are skipped so that they cannot overwrite the message already read.
  if (const std::string text = textOf(child); !text.empty()) read.text = text;
  return TRUE;
}

}  // namespace

nlohmann::json Window(double timeoutSeconds) {
  const HWND dialog = waitFor(dialogWindow, timeoutSeconds);
  if (dialog == nullptr) return {{"error", "no sign-in window"}};
  RECT rect;
  // This rectangle is on the screen and includes the frame, unlike those of the controls.
  GetWindowRect(dialog, &rect);
  nlohmann::json controls = nlohmann::json::array();
  EnumChildWindows(dialog, describeChild, reinterpret_cast<LPARAM>(&controls));
  GUITHREADINFO thread{};
  // The call below fails unless the structure's size is filled in first.
  thread.cbSize = sizeof thread;
  // GetFocus would tell of the calling thread only; this asks the thread that owns the dialog.
  // With no focus the answer holds -1.
  GetGUIThreadInfo(GetWindowThreadProcessId(dialog, nullptr), &thread);
  return {{"class", classOf(dialog)},
          {"title", textOf(dialog)},
          {"rect", rectangle(rect)},
          {"style", static_cast<unsigned long>(GetWindowLongW(dialog, GWL_STYLE))},
          {"parent", GetParent(dialog) != nullptr},
          {"controls", controls},
          {"focus", thread.hwndFocus != nullptr ? GetDlgCtrlID(thread.hwndFocus) : -1}};
}

nlohmann::json Type(const std::string& field, const std::string& text) {
  const HWND dialog = dialogWindow();
  const HWND edit = dialog != nullptr ? control(dialog, field) : nullptr;
  if (edit == nullptr) return {{"error", "no field " + field}};
  const std::wstring wide = Widen(text);
  DWORD_PTR done = 0;
  // Sent rather than posted, because the message carries a pointer to `wide`, which must live
  // until the field has copied it.
  if (SendMessageTimeoutW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(wide.c_str()), SMTO_ABORTIFHUNG,
                          kQueryTimeoutMs, &done) == 0) {
    return {{"error", "the field did not answer"}};
  }
  return {{"typed", field}};
}

nlohmann::json Click() {
  const HWND dialog = dialogWindow();
  const HWND button = dialog != nullptr ? control(dialog, "button") : nullptr;
  if (button == nullptr) return {{"error", "no button"}};
  // Sending this would hold the driver until the click's handler returned, including the loop of a
  // message box opened in it. Posting lets Box() and Ok() follow.
  PostMessageW(button, BM_CLICK, 0, 0);
  return {{"clicked", true}};
}

nlohmann::json State() {
  const HWND dialog = dialogWindow();
  if (dialog == nullptr) return {{"error", "no sign-in window"}};
  // Three texts are read in turn, so a dialog that does not answer can take up to 3 x 5 s here,
  // each text then being "<no answer>".
  return {{"email", textOf(control(dialog, "email"))},
          {"password", textOf(control(dialog, "password"))},
          {"status", textOf(control(dialog, "status"))},
          {"button_enabled", IsWindowEnabled(control(dialog, "button")) != FALSE},
          {"box", messageBox() != nullptr}};
}

nlohmann::json Box(double timeoutSeconds) {
  const HWND box = waitFor(messageBox, timeoutSeconds);
  // The state goes along with the error, so the caller sees what the dialog shows instead of a
  // box, such as its status line.
  if (box == nullptr) return {{"error", "no message box"}, {"state", State()}};
  BoxParts parts;
  EnumChildWindows(box, readBoxChild, reinterpret_cast<LPARAM>(&parts));
  return {{"title", textOf(box)}, {"text", parts.text}, {"icon", parts.icon}, {"state", State()}};
}

nlohmann::json Ok(double timeoutSeconds) {
  const HWND box = messageBox();
  if (box == nullptr) return {{"error", "no message box"}};
  const HWND ok = GetDlgItem(box, IDOK);
  if (ok == nullptr) return {{"error", "the message box has no OK button"}};
  PostMessageW(ok, BM_CLICK, 0, 0);
  // waitFor ends on a non-null window, so the test is turned round: the old handle is given once
  // its window no longer exists. A new box has another handle and does not prolong the wait.
  if (waitFor([box]() -> HWND { return IsWindow(box) ? nullptr : box; }, timeoutSeconds) == nullptr) {
    return {{"error", "the message box stayed"}};
  }
  return {{"pressed", "OK"}};
}

nlohmann::json Close() {
  const HWND dialog = dialogWindow();
  if (dialog == nullptr) return {{"error", "no sign-in window"}};
  // Posted, so the dialog handles the request in its own message loop and the driver does not wait
  // for it.
  PostMessageW(dialog, WM_CLOSE, 0, 0);
  return {{"closed", true}};
}

}  // namespace dravonik::test::login_dialog

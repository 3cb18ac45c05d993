// The Win32 side of the management window's driver: the window and its controls found by class and text, the dialogs
// among the process's visible top-level windows, colours read from the screen where the controls are painted. Reads
// of another thread's windows go through the window messages that the system passes across threads; clicks are
// posted.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "driven_program.h"
#include "management_window_driver.h"
#include "platform/windows/strings_win.h"

namespace dravonik::test::management_window {
namespace {

using platform::Narrow;
using platform::Widen;

// Holds up to 1023 characters and the ending null; a longer text is cut. If the window does not
// answer in 5 s the buffer is still all zeros and the text comes out empty.
std::string textOf(HWND window) {
  wchar_t buffer[1024] = {};
  SendMessageTimeoutW(window, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(buffer), SMTO_ABORTIFHUNG, 5000, nullptr);
  return Narrow(buffer);
}

// Needs no answer from the window's thread, so it is usable at any time.
std::string classOf(HWND window) {
  wchar_t buffer[256] = {};
  GetClassNameW(window, buffer, 256);
  return Narrow(buffer);
}

// The callback captures nothing, as Win32 takes a plain function, so the vector travels as the
// list parameter. It stays valid because EnumWindows returns after the last callback.
std::vector<HWND> topLevel() {
  std::vector<HWND> found;
  EnumWindows(
      [](HWND window, LPARAM list) -> BOOL {
        DWORD process = 0;
        GetWindowThreadProcessId(window, &process);
        // The process check matters for the class "#32770", which dialogs of other programs have
        // as well.
        if (process == GetCurrentProcessId() && IsWindowVisible(window))
          reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// Children of children are included, too. A window counts as visible only if its parents are, so a
// hidden parent gives an empty list.
std::vector<HWND> children(HWND parent) {
  std::vector<HWND> found;
  EnumChildWindows(
      parent,
      [](HWND window, LPARAM list) -> BOOL {
        if (IsWindowVisible(window)) reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

HWND mainWindow() {
  for (HWND window : topLevel()) {
    if (classOf(window) == "DravonikAgentWindow") return window;
  }
  return nullptr;
}

// Chooses by kind, not by the order on the screen: a message box before the sign-in form before a
// progress window, as on the Qt side.
HWND topDialog() {
  HWND found = nullptr;
  int rank = 0;
  for (HWND window : topLevel()) {
    const std::string kind = classOf(window);
    // Other windows, the management window among them, get 0 and so are never taken for a dialog.
    // A new dialog class needs a rank here and a case in describeDialog().
    const int mine = kind == "#32770"                   ? 3
                     : kind == "DravonikAgentLoginForm" ? 2
                     : kind == "DravonikAgentProgress"  ? 1
                                                        : 0;
    if (mine > rank) {
      found = window;
      rank = mine;
    }
  }
  return found;
}

// Takes screen coordinates and reads what is displayed there, so the point must not be covered by
// another window. The screen has no alpha; 255 is added to give the same four numbers as on the Qt
// side.
nlohmann::json colourAt(int x, int y) {
  HDC screen = GetDC(nullptr);
  const COLORREF c = GetPixel(screen, x, y);
  ReleaseDC(nullptr, screen);
  return {GetRValue(c), GetGValue(c), GetBValue(c), 255};
}

// Five pixels in from the left edge and half-way down, to stay clear of the text: a button from
// 100 to 140 is read at height 120.
nlohmann::json buttonColour(HWND button) {
  RECT area{};
  GetWindowRect(button, &area);
  return colourAt(area.left + 5, (area.top + area.bottom) / 2);
}

// A button's text without the mnemonic marks of the system's dialogs.
std::string buttonText(HWND button) {
  std::string text = textOf(button);
  std::erase(text, '&');
  return text;
}

HWND actionButton(const std::string& text) {
  HWND window = mainWindow();
  if (window == nullptr) return nullptr;
  for (HWND child : children(window)) {
    // Compared with the text as it is, ampersands included, unlike the buttons of dialogs.
    if (classOf(child) == "Button" && textOf(child) == text) return child;
  }
  return nullptr;
}

nlohmann::json fontOf(HWND window) {
  LOGFONTW font{};
  const auto handle = reinterpret_cast<HFONT>(SendMessageW(window, WM_GETFONT, 0, 0));
  // No handle means that the control uses the system's font. The null answer is no error: State()
  // takes "pixels" from it, which is then null as well.
  if (handle == nullptr || GetObjectW(handle, sizeof font, &font) == 0) return nullptr;
  // A negative height gives the size of the characters, a positive one that of the line cell; the
  // sign is dropped, so -20 becomes 20. Weights from 700 count as bold.
  return {{"pixels", font.lfHeight < 0 ? -font.lfHeight : font.lfHeight}, {"bold", font.lfWeight >= FW_BOLD}};
}

nlohmann::json describeDialog(HWND dialog) {
  nlohmann::json described = {{"title", textOf(dialog)}};
  nlohmann::json buttons = nlohmann::json::array();
  for (HWND child : children(dialog)) {
    if (classOf(child) == "Button") buttons.push_back(buttonText(child));
  }
  described["buttons"] = buttons;
  const std::string kind = classOf(dialog);
  if (kind == "#32770") {
    described["kind"] = "message";
    // The message of a system message box is the child with this id, which tells it from the
    // icon's control.
    described["text"] = textOf(GetDlgItem(dialog, 0xFFFF));
  } else if (kind == "DravonikAgentLoginForm") {
    described["kind"] = "login";
    RECT area{};
    GetClientRect(dialog, &area);
    // A client area starts at 0, 0, so its right and bottom edges are its width and height.
    described["size"] = {area.right, area.bottom};
    const HWND password = GetDlgItem(dialog, 20);
    // Control 20 is the password field here and in Type(); the style bit tells whether it hides
    // its text.
    described["password_masked"] = (GetWindowLongW(password, GWL_STYLE) & ES_PASSWORD) != 0;
  } else {
    described["kind"] = "progress";
    described["text"] = textOf(GetDlgItem(dialog, 23));
  }
  return described;
}

}  // namespace

nlohmann::json State() {
  // The pointer off the window first: no button shows its hover colour (the window looks every 50 ms).
  SetCursorPos(0, 0);
  // Waits until the pointer has really arrived, for at most 40 x 50 ms = 2 s, and goes on in any
  // case.
  for (int tries = 0; tries < 40; ++tries) {
    POINT at{};
    if (GetCursorPos(&at) && at.x == 0 && at.y == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Six of the window's looks fit into this time, enough to notice that the pointer has left and
  // to repaint. Without it a button could be read in its hover colour.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return WaitForAnswer(
      [] -> nlohmann::json {
        HWND window = mainWindow();
        if (window == nullptr) return {{"error", "no window"}};
        // The labels by their control numbers in the window.
        const std::pair<const char*, int> ids[] = {{"title", 10},  {"version", 11},  {"user", 12},     {"service", 13},
                                                   {"status", 14}, {"releases", 16}, {"dashboard", 18}};
        nlohmann::json labels;
        for (const auto& [name, id] : ids) labels[name] = textOf(GetDlgItem(window, id));
        nlohmann::json buttons = nlohmann::json::array();
        for (HWND child : children(window)) {
          // The labels are children as well and are told from the buttons by their class.
          if (classOf(child) != "Button") continue;
          static const char* const names[] = {"", "normal", "high", "danger"};
          // The property holds a small number in place of a handle. A button without it gives 0,
          // and the range check below turns 0 and unknown numbers into an empty text.
          const auto importance = reinterpret_cast<INT_PTR>(GetPropW(child, L"DravonikImportance"));
          RECT area{};
          GetWindowRect(child, &area);
          // The height is a screen coordinate here, so it serves to order the buttons from top to
          // bottom but changes when the window moves.
          buttons.push_back({{"text", textOf(child)},
                             {"importance", importance >= 1 && importance <= 3 ? names[importance] : ""},
                             {"y", area.top},
                             {"colour", buttonColour(child)}});
        }
        std::sort(buttons.begin(), buttons.end(),
                  [](const nlohmann::json& a, const nlohmann::json& b) { return a["y"] < b["y"]; });
        RECT client{};
        GetClientRect(window, &client);
        POINT corner{2, client.bottom - 2};
        ClientToScreen(window, &corner);
        const HWND dialog = topDialog();
        return {{"title", textOf(window)},
                {"size", {client.right, client.bottom}},
                {"resizable", (GetWindowLongW(window, GWL_STYLE) & WS_THICKFRAME) != 0},
                {"labels", labels},
                {"title_font", fontOf(GetDlgItem(window, 10))},
                {"version_font", {{"pixels", fontOf(GetDlgItem(window, 11))["pixels"]}}},
                {"text_pixels", fontOf(GetDlgItem(window, 12))["pixels"]},
                {"buttons", buttons},
                {"background", colourAt(corner.x, corner.y)},
                {"dialog", dialog != nullptr ? describeDialog(dialog) : nlohmann::json(nullptr)}};
      },
      10);
}

nlohmann::json Press(const std::string& text) {
  HWND button = actionButton(text);
  if (button == nullptr) return {{"error", "no button " + text}};
  // Posted because the click may open a dialog and return only when that is closed; the driver
  // must be free to answer it.
  PostMessageW(button, BM_CLICK, 0, 0);
  return {{"pressed", text}};
}

nlohmann::json Hover(const std::string& text, double timeoutSeconds) {
  HWND button = actionButton(text);
  if (button == nullptr) return {{"error", "no button " + text}};
  RECT area{};
  GetWindowRect(button, &area);
  // The middle of the button, while the colour is read near its left edge, so the pointer does not
  // hide the pixel.
  SetCursorPos((area.left + area.right) / 2, (area.top + area.bottom) / 2);
  // Read right after the move, normally before the window has noticed the pointer, so this is the
  // colour at rest. If the window was quicker, no further change comes and this value, already the
  // hover colour, is the answer.
  const nlohmann::json before = buttonColour(button);
  // The window looks for the button under the pointer every 50 ms: the colour once it has changed, or as it is.
  nlohmann::json colour = WaitForAnswer(
      [&] -> nlohmann::json {
        nlohmann::json now = buttonColour(button);
        if (now == before) return {{"error", "unchanged"}};
        return {{"colour", now}};
      },
      std::min(timeoutSeconds, 2.0));
  // No change is a valid result, for example for a button without a hover colour. That is why the
  // wait above is cut to 2 s: with a time-out of 20 s it would otherwise take all of it.
  if (colour.contains("error")) colour = {{"colour", before}};
  // Leaves no button in its hover colour for whatever reads the window next.
  SetCursorPos(0, 0);
  return colour;
}

nlohmann::json Dialog(const std::string& title, double timeoutSeconds) {
  return WaitForAnswer(
      [&] -> nlohmann::json {
        const HWND dialog = topDialog();
        if (dialog == nullptr) return {{"error", "no dialog"}};
        if (!title.empty() && textOf(dialog) != title) return {{"error", "the dialog on top is " + textOf(dialog)}};
        return describeDialog(dialog);
      },
      timeoutSeconds);
}

nlohmann::json NoDialog(double timeoutSeconds) {
  // Succeeds at the first look that finds none of the three kinds of dialog; windows of other
  // classes do not hold it up.
  return WaitForAnswer(
      [] -> nlohmann::json {
        if (const HWND dialog = topDialog()) return {{"error", "dialog open: " + textOf(dialog)}};
        return {{"dialogs", 0}};
      },
      timeoutSeconds);
}

nlohmann::json Type(const std::string& field, const std::string& text) {
  const HWND dialog = topDialog();
  // The ids of the two fields in the sign-in form. A message box on top of the form is the dialog
  // searched, and without such a control it gives the "no field" error.
  const int id = field == "email" ? 19 : 20;
  const HWND edit = dialog != nullptr ? GetDlgItem(dialog, id) : nullptr;
  if (edit == nullptr) return {{"error", "no field " + field}};
  const std::wstring wide = Widen(text);
  // The message points to `wide`, so it is sent and waited for instead of posted. It replaces the
  // field's whole text.
  SendMessageTimeoutW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(wide.c_str()), SMTO_ABORTIFHUNG, 5000, nullptr);
  return {{"typed", field}};
}

nlohmann::json Answer(const std::string& text) {
  const HWND dialog = topDialog();
  if (dialog == nullptr) return {{"error", "no dialog"}};
  for (HWND child : children(dialog)) {
    // Compared without the mnemonic mark, so "Yes" finds a button whose text is "&Yes". Dialog()
    // lists the buttons in the same form.
    if (classOf(child) == "Button" && buttonText(child) == text) {
      // The click may end the dialog's loop or open another dialog, so its effect is to be awaited
      // with Dialog() or NoDialog().
      PostMessageW(child, BM_CLICK, 0, 0);
      return {{"answered", text}};
    }
  }
  return {{"error", "no button " + text + " in " + textOf(dialog)}};
}

nlohmann::json Close() {
  // The window receives the same message as from its close box and decides itself what to do.
  // Without a window nothing is posted, and the answer is the same.
  if (HWND window = mainWindow()) PostMessageW(window, WM_CLOSE, 0, 0);
  return {{"closed", true}};
}

}  // namespace dravonik::test::management_window

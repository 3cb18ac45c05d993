// The sign-in dialog on Windows: a plain window with an e-mail field, a password field, a button and a status line,
// built on the user-interface functions alone. Sign-in runs on the window's thread: the window does not respond while
// the request is under way (at most the sign-in's own time-outs).
#include <windows.h>

#include <string>

#include "base/log.h"
#include "platform/windows/strings_win.h"
#include "ui/login_dialog.h"
#include "ui/win32/window_text_win.h"

namespace dravonik::ui {
namespace {

using platform::Widen;

constexpr wchar_t kClassName[] = L"DravonikAgentLoginClass";
constexpr wchar_t kTitle[] = L"🔐 Dravonik Agent - Login";
constexpr wchar_t kBoxTitle[] = L"Dravonik Agent";

constexpr int kEmailId = 101;
constexpr int kPasswordId = 102;
constexpr int kButtonId = 103;
constexpr int kStatusId = 104;

// One per call; the window keeps a pointer to it in its user data while it exists.
struct LoginDialog {
  HWND window = nullptr;
  HWND email = nullptr;
  HWND password = nullptr;
  HWND button = nullptr;
  HWND status = nullptr;
  auth::AuthConfig config;
  std::optional<auth::AuthResult> result;
  std::string emailText;
  std::string passwordText;
};

void showBox(HWND owner, const std::string& text, UINT icon) {
  MessageBoxW(owner, Widen(text).c_str(), kBoxTitle, MB_OK | icon);
}

void signIn(LoginDialog& dialog) {
  dialog.emailText = WindowText(dialog.email);
  dialog.passwordText = WindowText(dialog.password);
  if (dialog.emailText.empty() || dialog.passwordText.empty()) {
    showBox(dialog.window, "Please enter email and password", MB_ICONWARNING);
    return;
  }
  SetWindowTextW(dialog.status, L"Signing in...");
  EnableWindow(dialog.button, FALSE);
  const auto result =
      auth::Login(dialog.config.SupabaseURL, dialog.config.AnonKey, dialog.emailText, dialog.passwordText);
  EnableWindow(dialog.button, TRUE);
  if (!result) {
    SetWindowTextW(dialog.status, L"Connection error");
    showBox(dialog.window, "Could not connect to server:\n" + result.error().text(), MB_ICONERROR);
    return;
  }
  if (result->Success) {
    dialog.result = *result;
    SetWindowTextW(dialog.status, L"Login successful!");
    DestroyWindow(dialog.window);
    return;
  }
  SetWindowTextW(dialog.status, Widen(result->Message).c_str());
  showBox(dialog.window, result->Message, MB_ICONWARNING);
}

LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_NCCREATE: {
      const auto* creation = reinterpret_cast<const CREATESTRUCTW*>(lParam);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(creation->lpCreateParams));
      break;
    }
    case WM_DESTROY:
      // Ends the dialog's loop; not when the loop has ended already and the window is only being taken down.
      if (GetWindowLongPtrW(window, GWLP_USERDATA) != 0) {
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        PostQuitMessage(0);
      }
      return 0;
    case WM_CLOSE:
      DestroyWindow(window);
      return 0;
    case WM_COMMAND: {
      auto* dialog = reinterpret_cast<LoginDialog*>(GetWindowLongPtrW(window, GWLP_USERDATA));
      if (dialog != nullptr && LOWORD(wParam) == kButtonId && HIWORD(wParam) == 0) signIn(*dialog);
      return 0;
    }
    default:
      break;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

HWND addControl(LoginDialog& dialog, const wchar_t* className, const wchar_t* text, DWORD style, DWORD extendedStyle,
                int x, int y, int width, int height, int id) {
  return CreateWindowExW(extendedStyle, className, text, WS_CHILD | WS_VISIBLE | style, x, y, width, height,
                         dialog.window, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr),
                         nullptr);
}

}  // namespace

std::optional<auth::AuthResult> ShowLoginDialog(const std::string& supabaseURL, const std::string& anonKey) {
  LoginDialog dialog;
  dialog.config = {.SupabaseURL = supabaseURL, .AnonKey = anonKey};

  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSW windowClass{};
  windowClass.style = 0;
  windowClass.lpfnWndProc = windowProcedure;
  windowClass.hInstance = instance;
  windowClass.hIcon = LoadIconW(nullptr, MAKEINTRESOURCEW(32512));      // IDI_APPLICATION
  windowClass.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
  windowClass.lpszMenuName = nullptr;
  windowClass.lpszClassName = kClassName;
  // A second dialog in the same process finds the class registered by the first.
  if (RegisterClassW(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    log::Printf("❌ Could not register the sign-in window class: {}", platform::SystemErrorText(GetLastError()));
    return std::nullopt;
  }

  dialog.window = CreateWindowExW(0, kClassName, kTitle, WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU, 100, 100, 400, 280,
                                  nullptr, nullptr, instance, &dialog);
  if (dialog.window == nullptr) {
    log::Printf("❌ Could not create the sign-in window: {}", platform::SystemErrorText(GetLastError()));
    return std::nullopt;
  }
  addControl(dialog, L"STATIC", L"Sign in to Dravonik", SS_CENTER, 0, 20, 15, 340, 25, 0);
  addControl(dialog, L"STATIC", L"Email:", SS_LEFT, 0, 20, 55, 340, 20, 0);
  dialog.email = addControl(dialog, L"EDIT", L"", WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE, 20, 75,
                            340, 25, kEmailId);
  addControl(dialog, L"STATIC", L"Password:", SS_LEFT, 0, 20, 110, 340, 20, 0);
  dialog.password = addControl(dialog, L"EDIT", L"", WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL | ES_PASSWORD,
                               WS_EX_CLIENTEDGE, 20, 130, 340, 25, kPasswordId);
  dialog.button =
      addControl(dialog, L"BUTTON", L"Sign In", WS_TABSTOP | BS_DEFPUSHBUTTON, 0, 120, 170, 140, 35, kButtonId);
  dialog.status = addControl(dialog, L"STATIC", L"", SS_CENTER, 0, 20, 215, 340, 20, kStatusId);
  SetFocus(dialog.email);

  ShowWindow(dialog.window, SW_SHOW);
  UpdateWindow(dialog.window);

  // Until the quit message that destroying the window posts (or an error of the queue itself).
  MSG message{};
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  // A quit message meant for the caller's loop ended ours early: the window must not outlive the dialog.
  if (IsWindow(dialog.window)) {
    SetWindowLongPtrW(dialog.window, GWLP_USERDATA, 0);
    DestroyWindow(dialog.window);
    if (message.message == WM_QUIT) PostQuitMessage(static_cast<int>(message.wParam));
  }
  return dialog.result;
}

}  // namespace dravonik::ui

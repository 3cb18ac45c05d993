// A Windows test window for the end-to-end tests under Wine: a borderless window at a given place whose upper part
// shows squares of 32 pixels in red and blue (the first one, at the window's corner, red), and an EDIT control below
// them. It reports on stdout, one JSON object a line:
//   {"event":"ready"}                                       once the picture is drawn and the EDIT has the focus
//   {"event":"click","button":"left","x":...,"y":...}       a button pressed over the picture (screen coordinates)
//   {"event":"text","text":"..."}                           the EDIT's text after each change
//   {"event":"clipboard","text":"..."}                      the clipboard's text after each change
// and takes commands on stdin, one JSON object a line: {"copy":"..."} puts a text on the clipboard.
// Usage: dravonik-test-window <x> <y> <width> <height>   (the EDIT takes the lowest 32 pixels)
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "platform/windows/strings_win.h"

namespace {

using dravonik::platform::Narrow;
using dravonik::platform::Widen;

constexpr int kTile = 32;
constexpr int kEditHeight = 32;
constexpr UINT kCopyMessage = WM_APP + 1;  // lParam: a std::wstring* the window takes over

HWND edit = nullptr;
std::mutex outputLock;

void report(const nlohmann::json& event) {
  const std::lock_guard lock(outputLock);
  const std::string line = event.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::wstring clipboardText(HWND owner) {
  std::wstring text;
  if (!OpenClipboard(owner)) return text;
  if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
    if (const auto* chars = static_cast<const wchar_t*>(GlobalLock(data))) {
      text = chars;
      GlobalUnlock(data);
    }
  }
  CloseClipboard();
  return text;
}

void setClipboardText(HWND owner, const std::wstring& text) {
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t));
  if (memory == nullptr) return;
  std::memcpy(GlobalLock(memory), text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  GlobalUnlock(memory);
  for (int attempt = 0; attempt < 50; ++attempt) {  // another program may hold the clipboard for a moment
    if (OpenClipboard(owner)) {
      EmptyClipboard();
      if (SetClipboardData(CF_UNICODETEXT, memory) != nullptr) memory = nullptr;
      CloseClipboard();
      break;
    }
    Sleep(20);
  }
  if (memory != nullptr) GlobalFree(memory);
}

void paintSquares(HWND window, HDC dc) {
  RECT client;
  GetClientRect(window, &client);
  HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
  HBRUSH blue = CreateSolidBrush(RGB(0, 0, 255));
  for (int y = 0; y < client.bottom - kEditHeight; y += kTile) {
    for (int x = 0; x < client.right; x += kTile) {
      const RECT tile{x, y, x + kTile, std::min<LONG>(y + kTile, client.bottom - kEditHeight)};
      FillRect(dc, &tile, ((x / kTile + y / kTile) % 2) == 0 ? red : blue);
    }
  }
  DeleteObject(red);
  DeleteObject(blue);
}

void reportClick(HWND window, const char* button, LPARAM lParam) {
  POINT point{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
  ClientToScreen(window, &point);
  report({{"event", "click"}, {"button", button}, {"x", point.x}, {"y", point.y}});
}

LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(window, &paint);
      paintSquares(window, dc);
      EndPaint(window, &paint);
      return 0;
    }
    case WM_LBUTTONDOWN:
      reportClick(window, "left", lParam);
      return 0;
    case WM_RBUTTONDOWN:
      reportClick(window, "right", lParam);
      return 0;
    case WM_COMMAND:
      if (reinterpret_cast<HWND>(lParam) == edit && HIWORD(wParam) == EN_CHANGE) {
        std::wstring text(static_cast<size_t>(GetWindowTextLengthW(edit)) + 1, L'\0');
        text.resize(static_cast<size_t>(GetWindowTextW(edit, text.data(), static_cast<int>(text.size()))));
        report({{"event", "text"}, {"text", Narrow(text)}});
      }
      return 0;
    case WM_CLIPBOARDUPDATE:
      report({{"event", "clipboard"}, {"text", Narrow(clipboardText(window))}});
      return 0;
    case kCopyMessage: {
      const auto* text = reinterpret_cast<std::wstring*>(lParam);
      setClipboardText(window, *text);
      delete text;
      return 0;
    }
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

void readCommands(HWND window) {
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto command = nlohmann::json::parse(line, nullptr, false);
    if (command.is_object() && command.contains("copy") && command["copy"].is_string())
      PostMessageW(window, kCopyMessage, 0, reinterpret_cast<LPARAM>(new std::wstring(Widen(command["copy"]))));
  }
  PostMessageW(window, WM_CLOSE, 0, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: dravonik-test-window <x> <y> <width> <height>\n");
    return 2;
  }
  const int x = std::atoi(argv[1]), y = std::atoi(argv[2]), width = std::atoi(argv[3]), height = std::atoi(argv[4]);
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = windowProcedure;
  windowClass.hInstance = instance;
  windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  windowClass.lpszClassName = L"DravonikTestWindow";
  RegisterClassW(&windowClass);
  HWND window = CreateWindowExW(WS_EX_TOPMOST, windowClass.lpszClassName, L"Dravonik test window",
                                WS_POPUP | WS_VISIBLE, x, y, width, height, nullptr, nullptr, instance, nullptr);
  if (window == nullptr) {
    std::fprintf(stderr, "CreateWindowEx failed: %lu\n", GetLastError());
    return 1;
  }
  edit = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL, 0, height - kEditHeight, width,
                         kEditHeight, window, nullptr, instance, nullptr);
  AddClipboardFormatListener(window);
  SetForegroundWindow(window);
  SetFocus(edit);
  UpdateWindow(window);
  GdiFlush();
  report({{"event", "ready"}});
  std::thread commands(readCommands, window);  // the window closes when stdin ends
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  RemoveClipboardFormatListener(window);
  commands.join();
  return 0;
}

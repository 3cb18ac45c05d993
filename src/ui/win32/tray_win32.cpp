// The tray on Windows: a notification icon (Shell_NotifyIconW) owned by a hidden window whose message loop runs on
// the caller of Run; a click on the icon opens a popup menu whose choices arrive as WM_COMMAND.
#include "ui/win32/tray_win32.h"

#include <shellapi.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "base/log.h"
#include "platform/windows/strings_win.h"
#include "ui/tray.h"

namespace dravonik::tray {
namespace {

using platform::SystemErrorText;
using platform::Widen;

// Quit posts this to the window because PostQuitMessage affects only the calling thread's queue,
// so it has to run on the thread that runs the loop.
constexpr UINT kQuitMessage = WM_APP + 2;

// An icon from the decoded pixels: a 32-bit colour bitmap with alpha and an empty mask.
HICON makeIcon(const IconPixels& pixels) {
  // The masks describe each pixel as a little-endian 0xAARRGGBB value, so the bytes in memory run
  // blue, green, red, alpha. The V5 header is needed because the plain one has no alpha mask.
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = pixels.width;
  // A negative height makes the first row in memory the top one, the same order the copy loop
  // below writes.
  header.bV5Height = -pixels.height;  // top-down
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP colour = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (colour == nullptr) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  // One running index covers the whole image because rows of 32-bit pixels need no padding. `rgba`
  // must hold exactly width * height * 4 bytes, as the bitmap has room for no more. Red and blue
  // change places: the source bytes 10 20 30 FF are written as 30 20 10 FF, which reads as
  // 0xFF102030.
  for (std::size_t i = 0; i < pixels.rgba.size(); i += 4) {
    out[i] = pixels.rgba[i + 2];
    out[i + 1] = pixels.rgba[i + 1];
    out[i + 2] = pixels.rgba[i];
    out[i + 3] = pixels.rgba[i + 3];
  }
  HBITMAP mask = CreateBitmap(pixels.width, pixels.height, 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmMask = mask;
  info.hbmColor = colour;
  HICON icon = mask != nullptr ? CreateIconIndirect(&info) : nullptr;
  // CreateIconIndirect copies both bitmaps, so they are released here whether or not the icon was
  // made. The caller owns the returned icon, and a null one makes Run fall back to the stock
  // application icon.
  if (mask != nullptr) DeleteObject(mask);
  DeleteObject(colour);
  return icon;
}

class Win32Facility : public Facility {
 public:
  // Blocks until Quit. The window, the menu and the loop must share one thread, since Windows
  // delivers a window's messages to the thread that created it. A failure to register the class or
  // create the window returns before either callback has run; after that point both run exactly
  // once.
  Result<> Run(const std::function<void()>& onReady, const std::function<void()>& onExit) override {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &Win32Facility::windowProcedure;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = win32::kWindowClass;
    // The class stays registered after Run, so a second facility in the same process finds it
    // there and uses it. That works because the window procedure is static and finds its object
    // through the window itself.
    if (RegisterClassExW(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
      return Failf("no system tray: register window class: {}", SystemErrorText(GetLastError()));
    // A top-level window that is never shown, not a message-only one: the shell broadcasts
    // TaskbarCreated to top-level windows only. `this` travels in the creation parameters to
    // WM_NCCREATE.
    HWND window = CreateWindowExW(0, win32::kWindowClass, L"Dravonik Agent", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                  nullptr, instance, this);
    if (window == nullptr) return Failf("no system tray: create window: {}", SystemErrorText(GetLastError()));
    menu_ = CreatePopupMenu();
    taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");

    // Runs once the menu exists and before NIM_ADD, so items can be appended and the icon and
    // tooltip set here are already in place when the icon first appears.
    onReady();
    notifyIcon_.cbSize = sizeof notifyIcon_;
    notifyIcon_.hWnd = window;
    notifyIcon_.uID = 1;
    notifyIcon_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    notifyIcon_.uCallbackMessage = win32::kIconMessage;
    notifyIcon_.hIcon = icon_ != nullptr ? icon_ : LoadIconW(nullptr, IDI_APPLICATION);
    // A failure is only logged: the loop still runs, and the icon is tried again when the shell
    // announces a new taskbar.
    if (!Shell_NotifyIconW(NIM_ADD, &notifyIcon_)) log::Print("⚠️  Kunne ikke vise ikonet i system tray");

    bool quitEarly = false;
    {
      // Publishing the window and reading the request under one lock means that no Quit is lost.
      // An earlier one left quitRequested_ set and the loop is skipped; a later one sees window_
      // and posts to it.
      std::lock_guard lock(mutex_);
      window_ = window;
      quitEarly = quitRequested_;
    }
    if (!quitEarly) {
      MSG message;
      // GetMessageW gives 0 for WM_QUIT and -1 for an error; comparing with > 0 ends the loop on
      // both.
      while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
      }
    }
    {
      // Cleared before DestroyWindow, so that a late Quit does not post to a handle that is gone.
      std::lock_guard lock(mutex_);
      window_ = nullptr;
    }
    // The shell knows the icon by its window and uID, so it is removed while the window still
    // exists.
    Shell_NotifyIconW(NIM_DELETE, &notifyIcon_);
    DestroyWindow(window);
    DestroyMenu(menu_);
    menu_ = nullptr;
    // Only an icon made by makeIcon is destroyed; the stock one is shared by the system and never
    // stored in icon_.
    if (icon_ != nullptr) DestroyIcon(icon_);
    icon_ = nullptr;
    onExit();
    return {};
  }

  void SetIcon(std::span<const std::uint8_t> ico) override {
    auto pixels = DecodeIcon(ico);
    if (!pixels) {
      log::Printf("⚠️  Ugyldigt tray ikon: {}", pixels.error());
      return;
    }
    // Reached only after the new image has been decoded, so unusable data leaves the former icon
    // in place.
    if (icon_ != nullptr) DestroyIcon(icon_);
    icon_ = makeIcon(*pixels);
  }

  void SetTooltip(const std::string& text) override {
    const std::wstring wide = Widen(text);
    // One element is kept for the terminator: with the 128 of szTip, a text of 200 characters is
    // cut to 127.
    const std::size_t length = std::min(wide.size(), std::size(notifyIcon_.szTip) - 1);
    wide.copy(notifyIcon_.szTip, length);
    notifyIcon_.szTip[length] = L'\0';
  }

  ItemID AddMenuItem(const std::string& title, const std::string&, std::function<void()> clicked) override {
    // A Windows popup menu shows no tooltips; the title is what the user sees.
    const auto item = static_cast<ItemID>(handlers_.size());
    AppendMenuW(menu_, MF_STRING, win32::kFirstCommand + item, Widen(title).c_str());
    handlers_.push_back(std::move(clicked));
    return item;
  }

  void DisableItem(ItemID item) override {
    EnableMenuItem(menu_, win32::kFirstCommand + static_cast<UINT>(item), MF_BYCOMMAND | MF_GRAYED);
  }

  void AddSeparator() override { AppendMenuW(menu_, MF_SEPARATOR, 0, nullptr); }

  // May be called from any thread and more than once. The request is never reset, so a later Run
  // on the same object ends without entering its loop.
  void Quit() override {
    std::lock_guard lock(mutex_);
    quitRequested_ = true;
    if (window_ != nullptr) PostMessageW(window_, kQuitMessage, 0, 0);
  }

 private:
  static LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    // Null for messages that arrive before WM_NCCREATE, which then get the default handling.
    auto* self = reinterpret_cast<Win32Facility*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self != nullptr) {
      if (auto handled = self->handle(window, message, wParam, lParam)) return *handled;
    }
    return DefWindowProcW(window, message, wParam, lParam);
  }

  // An empty result means not handled, and the window procedure passes the message on to
  // DefWindowProcW.
  std::optional<LRESULT> handle(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == win32::kIconMessage) {
      const UINT mouse = LOWORD(lParam);
      if (mouse == WM_RBUTTONUP || mouse == WM_LBUTTONUP || mouse == WM_CONTEXTMENU) showMenu(window);
      return 0;
    }
    // A high word of 0 marks a menu choice. With eight items the accepted commands are 1000 to
    // 1007; others go to the default handling.
    if (message == WM_COMMAND && HIWORD(wParam) == 0) {
      const UINT command = LOWORD(wParam);
      if (command < win32::kFirstCommand || command - win32::kFirstCommand >= handlers_.size()) return std::nullopt;
      // A command for a disabled item (posted by someone else) is not a click.
      if ((GetMenuState(menu_, command, MF_BYCOMMAND) & (MF_GRAYED | MF_DISABLED)) != 0) return 0;
      if (const auto& handler = handlers_[command - win32::kFirstCommand]) handler();
      return 0;
    }
    if (message == kQuitMessage) {
      PostQuitMessage(0);
      return 0;
    }
    // The identifier is 0 until Run has registered it, or if registering failed. 0 is also
    // WM_NULL, which showMenu posts, so without the second test that message would add the icon
    // again.
    if (message == taskbarCreated_ && taskbarCreated_ != 0) {
      Shell_NotifyIconW(NIM_ADD, &notifyIcon_);  // the shell started anew: the icon again
      return 0;
    }
    return std::nullopt;
  }

  void showMenu(HWND window) {
    POINT cursor{};
    GetCursorPos(&cursor);
    // The menu closes when the user clicks elsewhere only while its owner is the foreground window.
    SetForegroundWindow(window);
    // Returns only when the menu has closed, running a message loop of its own meanwhile. The
    // choice is not returned here but comes to handle as WM_COMMAND.
    TrackPopupMenu(menu_, TPM_RIGHTBUTTON, cursor.x, cursor.y, 0, window, nullptr);
    // An empty message makes the window's thread go through its queue once more, without which the
    // next menu may close as soon as it opens.
    PostMessageW(window, WM_NULL, 0, 0);
  }

  std::mutex mutex_;  // guards what Quit reads from other threads
  bool quitRequested_ = false;
  HWND window_ = nullptr;
  // The rest belongs to the facility's thread.
  HMENU menu_ = nullptr;
  HICON icon_ = nullptr;
  UINT taskbarCreated_ = 0;
  // Kept for the whole run, because adding the icon again and deleting it need the same data as
  // the first NIM_ADD.
  NOTIFYICONDATAW notifyIcon_{};
  std::vector<std::function<void()>> handlers_;
};

}  // namespace

std::unique_ptr<Facility> NewFacility() { return std::make_unique<Win32Facility>(); }

}  // namespace dravonik::tray

/*
 * Puts known colours on the screen and predicts, pixel by pixel, what a capture should find there.
 * The constructor returns after the drawing calls have been made, and the destructor takes the
 * window away. On Windows the window belongs to a thread of its own, which reads the same window_
 * and rects_ as At does; neither changes after construction, so they need no lock. On X11
 * everything runs on the caller's thread over a private connection.
 */
#pragma once

// A known picture on the real screen for the capture tests: a borderless window at a given place, filled with one
// colour, with coloured rectangles inside it. X11: an override-redirect window on the named display, drawn once it is
// exposed. Windows: a topmost popup window painted by its own thread's message loop.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <atomic>
#include <future>
#include <thread>
#else
#include <X11/Xlib.h>
#endif

namespace dravonik {

struct Colour {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
};

struct FilledRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  Colour colour;
};

class ScreenPicture {
 public:
  // `window` is in screen coordinates, the rectangles relative to the window. `display` names the X display (unused
  // on Windows).
  ScreenPicture(FilledRect window, std::vector<FilledRect> rects, const std::string& display = "")
      : window_(window), rects_(std::move(rects)) {
#ifdef _WIN32
    (void)display;
    std::promise<HWND> created;
    auto ready = created.get_future();
    // The thread borrows the promise from this stack frame, so run must not touch it after
    // set_value: the constructor may then return.
    thread_ = std::thread([this, &created] { run(created); });
    hwnd_ = ready.get();
    // run has returned without a message loop. The join must come before the throw, since
    // destroying a joinable std::thread ends the program.
    if (hwnd_ == nullptr) {
      thread_.join();
      throw std::runtime_error("cannot create the test window");
    }
#else
    display_ = XOpenDisplay(display.c_str());
    if (display_ == nullptr) throw std::runtime_error("cannot open display " + display);
    const int screen = DefaultScreen(display_);
    XSetWindowAttributes attributes{};
    // Keeps a window manager from moving or decorating the window, so it stays at the coordinates
    // that At counts from.
    attributes.override_redirect = True;
    attributes.background_pixel = pixel(window.colour);
    attributes.event_mask = ExposureMask;
    xWindow_ =
        XCreateWindow(display_, RootWindow(display_, screen), window.x, window.y, static_cast<unsigned>(window.width),
                      static_cast<unsigned>(window.height), 0, CopyFromParent, InputOutput, CopyFromParent,
                      CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
    XMapRaised(display_, xWindow_);
    XEvent event;
    // Blocks until the window is exposed; anything drawn before it is visible would be lost.
    XWindowEvent(display_, xWindow_, ExposureMask, &event);
    GC gc = XCreateGC(display_, xWindow_, 0, nullptr);
    for (const auto& rect : rects_) {
      XSetForeground(display_, gc, pixel(rect.colour));
      XFillRectangle(display_, xWindow_, gc, rect.x, rect.y, static_cast<unsigned>(rect.width),
                     static_cast<unsigned>(rect.height));
    }
    XFreeGC(display_, gc);
    // Waits until the server has handled the fills, so that a capture on another connection finds
    // them done.
    XSync(display_, False);
#endif
  }

  ~ScreenPicture() {
#ifdef _WIN32
    // Only the thread that made a window may destroy it, hence a message. DefWindowProcW answers
    // WM_CLOSE by destroying the window, WM_DESTROY then posts the quit message, the loop in run
    // ends and the join returns.
    PostMessageW(hwnd_, WM_CLOSE, 0, 0);
    thread_.join();
#else
    XDestroyWindow(display_, xWindow_);
    XCloseDisplay(display_);
#endif
  }
  ScreenPicture(const ScreenPicture&) = delete;
  ScreenPicture& operator=(const ScreenPicture&) = delete;

  // The colour the picture shows at a screen position inside its window.
  Colour At(int x, int y) const {
    // Goes through the rectangles in drawing order, so the last one that covers the point wins.
    // Right and bottom edges are exclusive: with the window at x = 100, a rectangle at x = 10 of
    // width 20 covers screen columns 110 to 129.
    Colour colour = window_.colour;
    for (const auto& rect : rects_) {
      const int rx = x - window_.x;
      const int ry = y - window_.y;
      if (rx >= rect.x && rx < rect.x + rect.width && ry >= rect.y && ry < rect.y + rect.height) colour = rect.colour;
    }
    return colour;
  }

  const FilledRect& Area() const { return window_; }

 private:
#ifdef _WIN32
  static LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // Null for the messages that arrive during CreateWindowExW, before run has stored the object.
    auto* self = reinterpret_cast<ScreenPicture*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (message == WM_PAINT && self != nullptr) {
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(hwnd, &paint);
      RECT whole{0, 0, self->window_.width, self->window_.height};
      self->fill(dc, whole, self->window_.colour);
      for (const auto& rect : self->rects_) {
        RECT area{rect.x, rect.y, rect.x + rect.width, rect.y + rect.height};
        self->fill(dc, area, rect.colour);
      }
      EndPaint(hwnd, &paint);
      return 0;
    }
    if (message == WM_DESTROY) {
      PostQuitMessage(0);
      return 0;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
  }

  static void fill(HDC dc, const RECT& area, Colour colour) {
    HBRUSH brush = CreateSolidBrush(RGB(colour.r, colour.g, colour.b));
    FillRect(dc, &area, brush);
    DeleteObject(brush);
  }

  void run(std::promise<HWND>& created) {
    // Gives each object its own window class, as registering a name already in use fails.
    static std::atomic<int> counter{0};
    const std::wstring className = L"DravonikTestPicture" + std::to_wstring(counter++);
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = windowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = className.c_str();
    RegisterClassW(&windowClass);
    HWND hwnd =
        CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, className.c_str(), L"test picture", WS_POPUP, window_.x,
                        window_.y, window_.width, window_.height, nullptr, nullptr, windowClass.hInstance, nullptr);
    if (hwnd != nullptr) {
      // Must come before the window is shown, or the first WM_PAINT would find no object and draw
      // nothing.
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
      ShowWindow(hwnd, SW_SHOWNOACTIVATE);
      // Sends WM_PAINT directly instead of leaving it to the message loop, so painting comes
      // before set_value releases the constructor.
      UpdateWindow(hwnd);
    }
    created.set_value(hwnd);
    if (hwnd == nullptr) return;
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    // A class can go only once its window is gone; the loop ends after WM_DESTROY.
    UnregisterClassW(className.c_str(), windowClass.hInstance);
  }

  std::thread thread_;
  HWND hwnd_ = nullptr;
#else
  unsigned long pixel(Colour colour) {
    // X colour channels have 16 bits. Times 257 spreads 0..255 over the full range: 255 becomes
    // 65535 and 128 becomes 32896.
    XColor exact{};
    exact.red = static_cast<unsigned short>(colour.r * 257);
    exact.green = static_cast<unsigned short>(colour.g * 257);
    exact.blue = static_cast<unsigned short>(colour.b * 257);
    XAllocColor(display_, DefaultColormap(display_, DefaultScreen(display_)), &exact);
    return exact.pixel;
  }

  Display* display_ = nullptr;
  ::Window xWindow_ = 0;
#endif
  FilledRect window_;
  std::vector<FilledRect> rects_;
};

}  // namespace dravonik

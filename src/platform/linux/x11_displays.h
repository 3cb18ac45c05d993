#pragma once

#include <X11/Xlib.h>

#include <mutex>

// Xlib reports protocol errors and broken connections to process-wide handlers whose defaults end the process. The
// agent's own connections are registered here: their protocol errors are swallowed (or caught by an ErrorTrap), and a
// broken connection only marks the display lost. Displays of other code keep the handlers that were there before.
namespace dravonik::platform::x11 {

// Opens $DISPLAY with threads initialised and registers it; `lost` is set when the connection breaks. Null when no
// server can be reached.
Display* OpenOwnDisplay(bool* lost);
// Closes a display opened with OpenOwnDisplay.
void CloseOwnDisplay(Display* display);

// Catches the X errors of the requests made on one display while it lives. One trap at a time in the process.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  ~ErrorTrap() { Finish(); }
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Waits for the server to process every request made so far and returns the first error code (Success if none).
  unsigned char Finish();

 private:
  std::lock_guard<std::mutex> lock_;
  Display* display_;
  bool finished_ = false;
  unsigned char error_ = Success;
};

}  // namespace dravonik::platform::x11

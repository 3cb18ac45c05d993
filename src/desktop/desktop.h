#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "platform/desktop.h"

// Which desktop receives the user's input, and watching it switch.
namespace dravonik::desktop {

enum class DesktopType : int {
  Unknown = 0,
  Default = 1,      // the user's desktop
  Winlogon = 2,     // sign-in screen, lock screen and secure-attention dialogs
  ScreenSaver = 3,  // the screen saver
};

// By the exact name: "Default", "Winlogon", "Screen-saver"; any other name is unknown.
DesktopType Classify(std::string_view name);

using platform::GetInputDesktop;
using platform::SwitchToInputDesktop;

// True when the input desktop is "Winlogon"; an error is logged and reads as false.
bool IsOnLoginScreen();

// Checks the input desktop at once and then after every `sleep(2 s)`, and calls `onSwitch` with the type of each new
// desktop name seen (the first successful check always counts). Errors count as no switch. Returns when `sleep`
// returns false.
void MonitorDesktopSwitch(const std::function<void(DesktopType)>& onSwitch,
                          const std::function<bool(std::chrono::milliseconds)>& sleep);

}  // namespace dravonik::desktop

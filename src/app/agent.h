#pragma once

namespace dravonik {

// Console mode: serves connections with full logging until the process is ended.
void runConsoleMode();

// Silent mode: signs in with the native dialog when needed and serves connections from the notification area.
void runInteractive();

}  // namespace dravonik

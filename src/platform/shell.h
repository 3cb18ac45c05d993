#pragma once

#include <string>
#include <string_view>

#include "platform/process.h"

namespace dravonik::platform {

// How the user's desktop shows a text file. Windows: a new console window that prints the last 50 lines and follows
// the file (PowerShell's Get-Content -Wait), and Notepad. Linux: the desktop's terminal (x-terminal-emulator) running
// tail -f, and the file's default application (xdg-open).
Command FollowFileCommand(const std::string& path);
Command EditFileCommand(const std::string& path);

// The agent's program as a user types it on this platform's command line ("dravonik-agent.exe", "dravonik-agent").
std::string_view AgentCommandName();

}  // namespace dravonik::platform

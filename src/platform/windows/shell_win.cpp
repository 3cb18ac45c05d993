/*
 * Builds the Windows commands, each a program with its argument list, for following a file in a
 * new PowerShell window and for opening it in Notepad.
 */
#include "base/format.h"
#include "platform/shell.h"

namespace dravonik::platform {

Command FollowFileCommand(const std::string& path) {
  return {"cmd",
          {"/c", "start", "powershell", "-NoExit", "-Command",
           fmt::format("Get-Content -Path \"{}\" -Wait -Tail 50", path)}};
}

Command EditFileCommand(const std::string& path) { return {"notepad", {path}}; }

std::string_view AgentCommandName() { return "dravonik-agent.exe"; }

}  // namespace dravonik::platform

/*
 * Describes, without starting them, the commands that follow a file from its last 50 lines or open
 * it through xdg-open.
 */
#include "platform/shell.h"

namespace dravonik::platform {

Command FollowFileCommand(const std::string& path) {
  return {"x-terminal-emulator", {"-e", "tail", "-n", "50", "-f", path}};
}

Command EditFileCommand(const std::string& path) { return {"xdg-open", {path}}; }

std::string_view AgentCommandName() { return "dravonik-agent"; }

}  // namespace dravonik::platform

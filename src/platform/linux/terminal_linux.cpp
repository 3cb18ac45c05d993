/*
 * Prompts on stdout and reads one line from stdin, with terminal echo switched off meanwhile for
 * hidden input.
 */
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/terminal.h"

namespace dravonik::platform {

std::optional<std::string> ReadInputLine(std::string_view prompt, bool hidden) {
  termios saved{};
  const bool echoOff = hidden && isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &saved) == 0;
  if (echoOff) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::fwrite(prompt.data(), 1, prompt.size(), stdout);
  std::fflush(stdout);
  char* buffer = nullptr;
  size_t capacity = 0;
  const ssize_t length = getline(&buffer, &capacity, stdin);
  if (echoOff) {
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    // The user's Enter was not echoed either, so the cursor is moved to the next line here.
    std::fputs("\n", stdout);
    std::fflush(stdout);
  }
  std::optional<std::string> line;
  // End of input or a read error gives -1 and so nullopt, while a bare Enter gives an empty
  // string.
  if (length >= 0) {
    line.emplace(buffer, static_cast<size_t>(length));
    while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
  }
  std::free(buffer);
  return line;
}

}  // namespace dravonik::platform

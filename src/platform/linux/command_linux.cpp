/*
 * Runs a program, looked up through PATH and without a shell, and returns its exit code with what
 * it wrote to stdout. Stdin and stderr are /dev/null. The call blocks until the output reaches end
 * of file and the child has been reaped.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/process.h"

extern char** environ;

namespace dravonik::platform {

Result<CommandOutcome> RunCommand(const std::string& program, const std::vector<std::string>& arguments) {
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) return Failf("{}: {}", program, std::strerror(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t child = 0;
  const int spawned = posix_spawnp(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end has to go first, or the read loop would never see end of
  // file.
  close(pipeEnds[1]);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (spawned != 0) {
    close(pipeEnds[0]);
    return Failf("{}: {}", program, std::strerror(spawned));
  }

  std::string output;
  char buffer[4096];
  for (;;) {
    const ssize_t read = ::read(pipeEnds[0], buffer, sizeof buffer);
    if (read > 0) {
      output.append(buffer, static_cast<size_t>(read));
    } else if (read == 0 || errno != EINTR) {
      break;
    }
  }
  close(pipeEnds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal has no exit code: SIGKILL (9) is reported as 137.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return CommandOutcome{code, std::move(output)};
}

}  // namespace dravonik::platform

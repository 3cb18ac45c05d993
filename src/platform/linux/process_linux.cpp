#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "platform/process.h"

extern char** environ;

namespace dravonik::platform {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The file a program name stands for: itself when it names a folder, else the first executable of that name on PATH.
Result<std::string> lookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    if (isExecutableFile(program)) return program;
    return Failf("exec: \"{}\": {}", program, std::strerror(access(program.c_str(), F_OK) == 0 ? EACCES : ENOENT));
  }
  const std::string path = GetEnv("PATH");
  for (size_t start = 0;;) {
    const size_t end = path.find(':', start);
    const std::string_view folder =
        std::string_view(path).substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::string candidate = fmt::format("{}/{}", folder.empty() ? std::string_view(".") : folder, program);
    if (isExecutableFile(candidate)) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return Failf("exec: \"{}\": executable file not found in $PATH", program);
}

int retryOnInterrupt(auto call) {
  int result;
  do result = call();
  while (result < 0 && errno == EINTR);
  return result;
}

}  // namespace

void InitProcess() {}

Result<std::string> ExecutablePath() {
  std::string buffer(4096, '\0');
  const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (length < 0) return Failf("readlink /proc/self/exe: {}", std::strerror(errno));
  buffer.resize(static_cast<size_t>(length));
  return buffer;
}

std::string GetEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value == nullptr ? std::string() : std::string(value);
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

std::string DirName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<> StartProcess(const Command& command) {
  auto file = lookPath(command.program);
  if (!file) return std::unexpected(file.error());
  // Everything the children use is made before forking: between fork and exec they only call what is safe there.
  std::vector<std::string> arguments{command.program};
  arguments.insert(arguments.end(), command.arguments.begin(), command.arguments.end());
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  // The program runs as a grandchild that init adopts, so no child is left to reap; a pipe closed by exec tells
  // whether the exec worked, and carries its error when it did not.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return Failf("start {}: pipe: {}", command.program, std::strerror(errno));
  const pid_t child = fork();
  if (child < 0) {
    const int error = errno;
    close(report[0]);
    close(report[1]);
    return Failf("start {}: fork: {}", command.program, std::strerror(error));
  }
  if (child == 0) {
    setsid();  // away from the agent's terminal and its signals
    const pid_t program = fork();
    if (program == 0) {
      execve(file->c_str(), argv.data(), environ);
      const int error = errno;
      (void)!write(report[1], &error, sizeof error);
      _exit(127);
    }
    if (program < 0) {
      const int error = errno;
      (void)!write(report[1], &error, sizeof error);
    }
    _exit(0);
  }
  close(report[1]);
  int status = 0;
  retryOnInterrupt([&] { return static_cast<int>(waitpid(child, &status, 0)); });
  int error = 0;
  const auto length = retryOnInterrupt([&] { return static_cast<int>(read(report[0], &error, sizeof error)); });
  close(report[0]);
  if (length == static_cast<int>(sizeof error)) return Failf("start {}: {}", command.program, std::strerror(error));
  return {};
}

Result<int> ThreadCount() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return Failf("open /proc/self/status: {}", std::strerror(errno));
  char line[256];
  int count = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "Threads: %d", &count) == 1) break;
  }
  std::fclose(status);
  if (count < 1) return Fail("no thread count in /proc/self/status");
  return count;
}

}  // namespace dravonik::platform

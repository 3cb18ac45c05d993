// Reads a service's registration back from the service manager, for the service tests:
//   dravonik-service-probe NAME   prints "command-line: ..." and "recovery: DELAY,DELAY,... reset SECONDS" (or
//   "recovery-error: ..." where the service manager cannot tell).
#include <cstdio>
#include <string>

#include "base/format.h"
#include "platform/process.h"
#include "platform/service.h"

#ifdef _WIN32
#include "platform/windows/strings_win.h"
int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  const std::string name = dravonik::platform::Narrow(argv[1]);
#else
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string name = argv[1];
#endif
  using namespace dravonik;
  platform::InitProcess();
  auto manager = platform::ConnectServiceManager();
  if (!manager) {
    fmt::print(stdout, "error: {}\n", manager.error());
    return 1;
  }
  auto service = (*manager)->Open(name);
  if (!service) {
    fmt::print(stdout, "error: {}\n", service.error());
    return 1;
  }
  if (auto command = (*service)->CommandLine()) fmt::print(stdout, "command-line: {}\n", *command);
  if (auto recovery = (*service)->Recovery()) {
    std::string delays;
    for (const int delay : recovery->restartDelaysSeconds)
      delays += (delays.empty() ? "" : ",") + std::to_string(delay);
    fmt::print(stdout, "recovery: {} reset {}\n", delays, recovery->resetSeconds);
  } else {
    fmt::print(stdout, "recovery-error: {}\n", recovery.error());
  }
  std::fflush(stdout);
  return 0;
}

/*
 * Starts this executable again with administrator rights through ShellRunAs, either with the
 * current arguments or with none; the running process goes on, and its caller decides when to end.
 */
#include "app/elevation.h"

#include "base/log.h"
#include "platform/elevation.h"
#include "platform/process.h"

namespace dravonik {

bool isAdmin() { return platform::IsAdmin(); }

void relaunchAsAdmin(const std::vector<std::string>& arguments) {
  const auto path = platform::ExecutablePath();
  if (!path) {
    log::Printf("❌ Kunne ikke finde exe sti: {}", path.error());
    return;
  }
  std::string parameters;
  for (size_t i = 1; i < arguments.size(); ++i) {
    if (i > 1) parameters += ' ';
    parameters += arguments[i];
  }
  const long result = platform::ShellRunAs(*path, parameters, "");
  // ShellExecute reports success with a value above 32, so 32 itself is still an error.
  if (result <= 32) log::Printf("❌ Kunne ikke genstarte som admin (fejlkode: {})", result);
}

Result<> runAsAdmin() {
  const auto path = platform::ExecutablePath();
  if (!path) return std::unexpected(path.error());
  const long result = platform::ShellRunAs(*path, "", platform::DirName(*path));
  if (result <= 32) return Failf("ShellExecute failed with code {}", result);
  return {};
}

}  // namespace dravonik

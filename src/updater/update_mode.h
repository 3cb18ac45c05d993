#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "base/error.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/update_files.h"

namespace dravonik {

// What update mode reaches outside the process: the platform's facilities by default.
struct UpdateModeServices {
  std::function<Result<std::string>()> executablePath = platform::ExecutablePath;
  std::function<platform::FileAccess(const std::string&)> probe = platform::ProbeReadWrite;
  std::function<Result<>(const std::string&)> removeFile = platform::RemoveFile;
  std::function<Result<>(const std::string&, const std::string&)> renameFile = platform::RenameFile;
  std::function<Result<>(const platform::Command&)> startProcess = platform::StartProcess;
  std::function<void()> pause;  // between two looks at the old executable; empty: 100 ms
  std::FILE* console = stdout;
};

// Replaces the executable at `targetPath` with this one and starts it again from there, logging each step to
// "<targetPath>.update.log" and the console. The old executable stays where it was, runnable, unless the new one has
// taken its place whole.
void runUpdateMode(const std::string& targetPath, const UpdateModeServices& services = {});

}  // namespace dravonik

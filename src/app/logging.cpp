/*
 * Opens the agent's log file, points the logger at it and has a periodic task sync it to disk
 * until the log is closed. The file, its path and the task live in one process-wide state that
 * setup fills and closeLogging empties. Setup writes the marker before the logger gets the file;
 * closing stops the task and detaches the logger before the file is closed.
 */
#include "app/logging.h"

#include <chrono>
#include <mutex>

#include "app/version.h"
#include "base/log.h"
#include "base/periodic_task.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/service.h"

namespace dravonik {
namespace {

constexpr auto kFlushPeriod = std::chrono::seconds(2);

struct LogFile {
  std::mutex mutex;  // guards the fields against a concurrent setup or close
  std::FILE* file = nullptr;
  std::string path;
  PeriodicTask flusher;
};

LogFile& logFile() {
  static LogFile instance;
  return instance;
}

}  // namespace

std::string logFilePath(const std::string& userDataRoot, const std::string& executablePath) {
  if (userDataRoot.empty()) return platform::JoinPath(platform::DirName(executablePath), "agent.log");
  return platform::JoinPath(platform::JoinPath(userDataRoot, "DravonikAgent"), "agent.log");
}

Result<> setupLoggingAt(const std::string& userDataRoot, const std::string& executablePath, bool service,
                        std::FILE* console) {
  const std::string path = logFilePath(userDataRoot, executablePath);
  if (!userDataRoot.empty()) (void)platform::CreateFolders(platform::DirName(path));  // the open reports a failure

  // The log tells what happens on the machine: it is kept from other accounts as the stored credentials are.
  auto opened = platform::OpenSecretTruncated(path, platform::SecretScope::User);
  // The logger and the shared state are still untouched here, so a failed open leaves both as they
  // were.
  if (!opened) return Wrap(opened.error(), "failed to open log file");
  std::FILE* file = *opened;

  // Written past the logger, so the marker carries no time stamp and does not reach the console.
  std::fputs("=== LOG FILE OPENED ===\n", file);
  (void)platform::SyncToDisk(file);

  LogFile& state = logFile();
  {
    std::lock_guard lock(state.mutex);
    state.file = file;
    state.path = path;
  }
  log::SetDestinations(service ? nullptr : console, file, log::Precision::Microseconds);

  log::Print("========================================");
  log::Print("🖥️  Dravonik Agent Starter...");
  log::Printf("📦 Version: {}", FullVersion);
  log::Printf("📝 Log fil: {}", path);
  log::Print("========================================");
  (void)platform::SyncToDisk(file);

  // The flusher only hands the file to the disk; the file is closed only after it has stopped.
  state.flusher.Start(kFlushPeriod, [file] { (void)platform::SyncToDisk(file); });
  return {};
}

Result<> setupLogging() {
  auto executable = platform::ExecutablePath();
  const auto service = platform::StartedAsService();
  // An unknown executable path becomes an empty one, and a failed service query counts as not
  // being a service.
  return setupLoggingAt(platform::UserDataRoot(), executable ? *executable : std::string(), service && *service,
                        stdout);
}

std::string currentLogFilePath() {
  LogFile& state = logFile();
  std::lock_guard lock(state.mutex);
  return state.path;
}

void closeLogging() {
  LogFile& state = logFile();
  // The task holds the raw file pointer, so it has to end before the file is closed.
  state.flusher.Stop();
  std::FILE* file = nullptr;
  {
    std::lock_guard lock(state.mutex);
    file = state.file;
    state.file = nullptr;
    state.path.clear();
  }
  // Without an open file, as on a second call, there is nothing left to close.
  if (file == nullptr) return;
  log::ResetDestinations();
  (void)platform::SyncToDisk(file);
  std::fclose(file);
}

}  // namespace dravonik

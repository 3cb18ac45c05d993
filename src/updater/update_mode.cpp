/*
 * Replaces an old executable with the running one and starts it from the old location. It waits
 * for the old program to let go of its file, keeps that file under a second name, copies itself to
 * a staging name and renames the copy into place. A failure before that rename has succeeded puts
 * the old file back if it had been removed. Nothing is returned to the caller: the outcome shows
 * only in the log.
 */
#include "updater/update_mode.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <thread>

#include "base/format.h"

namespace dravonik {
namespace {

// With the default pause of 100 ms between tries, this makes a wait of about 10 seconds.
constexpr int kUnlockTries = 100;

// The update log: each line to the log file (when it could be opened) and the console.
class UpdateLog {
 public:
  UpdateLog(const std::string& path, std::FILE* console) : console_(console) {
    if (auto file = platform::OpenTruncated(path)) file_ = *file;
  }
  // Closes only the log file; the console stream stays open for its owner. Copying is ruled out
  // because two copies would close the same file twice.
  ~UpdateLog() {
    if (file_ != nullptr) std::fclose(file_);
  }
  UpdateLog(const UpdateLog&) = delete;
  UpdateLog& operator=(const UpdateLog&) = delete;

  template <typename... Args>
  void operator()(fmt::format_string<Args...> format, Args&&... args) {
    const std::time_t now = std::time(nullptr);
    char stamp[16] = "00:00:00";
    if (const std::tm* local = std::localtime(&now)) std::strftime(stamp, sizeof stamp, "%H:%M:%S", local);
    // The message is formatted first and then inserted as an argument, so braces in a path or an
    // error text are not taken for placeholders.
    const std::string line = fmt::format("[{}] {}\n", stamp, fmt::format(format, std::forward<Args>(args)...));
    for (std::FILE* out : {file_, console_}) {
      if (out == nullptr) continue;
      std::fwrite(line.data(), 1, line.size(), out);
      // Flushed line by line, so the log is up to date even if the process ends abruptly.
      std::fflush(out);
    }
  }

 private:
  std::FILE* file_ = nullptr;
  std::FILE* console_;
};

enum class CopyStep { OpenSource, CreateDestination, Copy };
// The step tells the caller whether `to` may exist: after OpenSource it was never touched, after
// the other two a partial file may be left to remove.
struct CopyFailure {
  CopyStep step;
  Error error;
};

// The whole of `from` into a new program file `to`, on disk before it counts as written.
std::optional<CopyFailure> copyProgram(const std::string& from, const std::string& to) {
  auto source = platform::ReadableFile::Open(from);
  if (!source) return CopyFailure{CopyStep::OpenSource, source.error()};
  auto destination = platform::OpenProgramTruncated(to);
  if (!destination) return CopyFailure{CopyStep::CreateDestination, destination.error()};
  std::FILE* file = *destination;
  std::optional<Error> failure;
  std::array<std::uint8_t, 64 * 1024> buffer;
  for (;;) {
    auto count = source->Read(buffer);
    if (!count) {
      failure = count.error();
      break;
    }
    if (*count == 0) break;
    if (std::fwrite(buffer.data(), 1, *count, file) != *count) {
      failure = Error(fmt::format("write {}: short write", to));
      break;
    }
  }
  if (!failure) {
    if (auto synced = platform::SyncToDisk(file); !synced) failure = synced.error();
  }
  // fclose stands first in the condition so that it runs even after a failure; its own error
  // counts only if there was none before.
  if (std::fclose(file) != 0 && !failure) failure = Error(fmt::format("close {}: failed", to));
  if (failure) return CopyFailure{CopyStep::Copy, *failure};
  return std::nullopt;
}

}  // namespace

void runUpdateMode(const std::string& targetPath, const UpdateModeServices& services) {
  UpdateLog log(targetPath + ".update.log", services.console);
  log("Update mode started");
  log("Old exe: {}", targetPath);

  auto self = services.executablePath();
  if (!self) {
    log("ERROR: Failed to get current exe path: {}", self.error());
    return;
  }
  log("New exe: {}", *self);

  log("Waiting for old exe to exit...");
  // Running out of tries is not an error. The steps below go ahead and report for themselves if
  // the file is still held.
  for (int attempt = 0; attempt < kUnlockTries; ++attempt) {
    const auto access = services.probe(targetPath);
    if (access == platform::FileAccess::Free) {
      log("Old exe is unlocked");
      break;
    }
    if (access == platform::FileAccess::Missing) {
      log("Old exe already deleted");
      break;
    }
    if (services.pause) {
      services.pause();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // The old executable keeps a second name until the new one has its place, so that any failure can put it back.
  const std::string kept = targetPath + ".old";
  const std::string staged = targetPath + ".new";
  bool removed = false;
  log("Deleting old exe...");
  if (services.probe(targetPath) != platform::FileAccess::Missing) {
    (void)services.removeFile(kept);
    // A link needs no extra space and no copying. Where it cannot be made, a full copy serves the
    // same purpose.
    Result<> keptCopy = platform::LinkFile(targetPath, kept);
    if (!keptCopy) {
      const auto failure = copyProgram(targetPath, kept);
      keptCopy = failure ? Result<>(std::unexpected(failure->error)) : Result<>{};
    }
    if (!keptCopy) {
      (void)services.removeFile(kept);
      log("WARNING: Failed to delete old exe: cannot keep a copy of it: {}", keptCopy.error());
    } else if (auto deleted = services.removeFile(targetPath); !deleted) {
      (void)services.removeFile(kept);
      log("WARNING: Failed to delete old exe: {}", deleted.error());
    } else {
      // From here on `kept` is the only name of the old executable, and `removed` tells restore
      // that it has something to put back.
      removed = true;
      log("Old exe deleted");
    }
  }
  // Puts the old executable back where it was, after a failure.
  const auto restore = [&] {
    if (!removed) return;
    if (auto back = services.renameFile(kept, targetPath); !back)
      log("ERROR: Failed to restore old exe from {}: {}", kept, back.error());
    else
      log("Old exe restored");
  };

  log("Copying {} to {}", *self, targetPath);
  // The copy goes to a staging name first, so a copy that breaks off halfway never stands under
  // the target's name.
  if (const auto failure = copyProgram(*self, staged)) {
    if (failure->step != CopyStep::OpenSource) (void)services.removeFile(staged);
    switch (failure->step) {
      case CopyStep::OpenSource:
        log("ERROR: Failed to open source: {}", failure->error);
        break;
      case CopyStep::CreateDestination:
        log("ERROR: Failed to create destination: {}", failure->error);
        break;
      case CopyStep::Copy:
        log("ERROR: Failed to copy: {}", failure->error);
        break;
    }
    restore();
    return;
  }
  if (auto placed = services.renameFile(staged, targetPath); !placed) {
    (void)services.removeFile(staged);
    log("ERROR: Failed to create destination: {}", placed.error());
    restore();
    return;
  }
  // The kept file goes only now that the new one has its place; deleting it earlier would leave
  // restore with nothing to rename.
  if (removed) (void)services.removeFile(kept);
  log("Copy complete");

  log("Starting agent from original location...");
  // A failed start is only logged: the new executable stays where it is, as the old one is no
  // longer kept.
  if (auto started = services.startProcess({targetPath, {}}); !started) {
    log("ERROR: Failed to start: {}", started.error());
    return;
  }
  log("Update complete!");
}

}  // namespace dravonik

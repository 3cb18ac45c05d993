#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "device/device.h"
#include "platform/process.h"
#include "updater/updater.h"

namespace dravonik::tray {

// The notification-area icon with its menu, as the platform's toolkit shows it: Shell_NotifyIcon on Windows,
// QSystemTrayIcon on Linux.
class Facility {
 public:
  using ItemID = int;

  virtual ~Facility() = default;

  // Makes the icon, calls onReady on the calling thread (which from then on is the facility's thread) to build it,
  // shows it and serves its events until Quit; then removes it, calls onExit and returns. Fails only when the icon
  // cannot be made at all (onReady and onExit are then not called).
  virtual Result<> Run(const std::function<void()>& onReady, const std::function<void()>& onExit) = 0;

  // From onReady only. The icon from the bytes of an ICO file, the tooltip, and the menu's rows top to bottom. A
  // click of an enabled item calls its handler on the facility's thread; the handler must not block.
  virtual void SetIcon(std::span<const std::uint8_t> ico) = 0;
  virtual void SetTooltip(const std::string& text) = 0;
  virtual ItemID AddMenuItem(const std::string& title, const std::string& tooltip, std::function<void()> clicked) = 0;
  virtual void DisableItem(ItemID item) = 0;
  virtual void AddSeparator() = 0;

  // From any thread, also before Run: ends Run.
  virtual void Quit() = 0;
};

// The platform's facility (it fails in Run when there is no desktop to show it on).
std::unique_ptr<Facility> NewFacility();

using Updater = updater::Updater;

// What the actions reach outside the process: the platform's process start and the updater by default.
struct Services {
  std::function<Result<>(const platform::Command&)> startProcess = platform::StartProcess;
  updater::UpdaterFactory newUpdater = updater::NewUpdater;
};

// The icon: a 16 by 16, 32-bit ICO file of 1086 bytes showing a small monitor.
std::vector<std::uint8_t> getIcon();

// The pixels of a one-image, 32-bit ICO file without an AND mask, as getIcon makes it: width × height pixels in R, G,
// B, A order, rows top to bottom.
struct IconPixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};
Result<IconPixels> DecodeIcon(std::span<const std::uint8_t> ico);

// The tray of the interactive mode: the device's name, a static online status, the version, the log views, the update
// check, signing out and exit. Clicks run their actions one at a time on the tray's own click loop.
class TrayApp {
 public:
  TrayApp(const device::Device& device, std::function<void()> onExit, std::unique_ptr<Facility> facility,
          Services services = {});
  TrayApp(const TrayApp&) = delete;
  TrayApp& operator=(const TrayApp&) = delete;
  ~TrayApp();

  // Shows the tray and blocks until it quits (after onExit has run). When the tray cannot be shown at all, that is
  // logged and onExit runs all the same.
  void Run();

  // The click actions; each runs to its end on the caller's thread (the click loop's).
  void openConsole();
  void openLogFile();
  void clearCredentialsAndRestart();
  void checkForUpdates();

 private:
  enum class Entry { Console, LogFile, Update, Logout, Exit };

  void onReady();
  void clickLoop();
  void clicked(Entry entry);
  void stopClickLoop();
  void quit();
  std::optional<std::string> logPath();

  const device::Device& device_;
  std::function<void()> onExit_;
  std::unique_ptr<Facility> facility_;
  Services services_;
  std::once_flag quitOnce_;

  std::mutex mutex_;  // guards the click queue
  std::condition_variable wake_;
  std::deque<Entry> clicks_;
  bool closed_ = false;
  std::thread loop_;
};

// The tray for the device, with the platform's facility.
std::unique_ptr<TrayApp> New(const device::Device& device, std::function<void()> onExit);

}  // namespace dravonik::tray

// The management window for the end-to-end tests: the platform's window with the process's own sign-in, credentials
// and run-once agent (against the configured backend: SUPABASE_URL, SUPABASE_ANON_KEY), and an in-memory service and
// scripted updater in place of the system's, so that every state can be reached without a service manager.
// Usage: dravonik-management-window [--data-folder FOLDER] [--service absent|stopped|running] [--service-delay SECONDS]
//                                   [--update none|available|fail]
//   A second thread drives the window by commands on stdin, one JSON object a line, answering each with one JSON line
//   (see management_window_driver.h). The program ends when the window closes.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "driven_program.h"
#include "management_window_driver.h"
#include "ui/gui.h"
#include "ui/window/window_toolkit.h"

namespace {

namespace driver = dravonik::test::management_window;
using dravonik::Result;

nlohmann::json run(const nlohmann::json& command) {
  const std::string what = command.value("do", "");
  const double timeout = command.value("timeout", 20.0);
  if (what == "state") return driver::State();
  if (what == "press") return driver::Press(command.value("text", ""));
  if (what == "hover") return driver::Hover(command.value("text", ""), timeout);
  if (what == "dialog") return driver::Dialog(command.value("title", ""), timeout);
  if (what == "no_dialog") return driver::NoDialog(timeout);
  if (what == "type") return driver::Type(command.value("field", ""), command.value("text", ""));
  if (what == "answer") return driver::Answer(command.value("button", ""));
  if (what == "close") return driver::Close();
  return {{"error", "unknown command: " + what}};
}

// The service as the window sees it, in memory; each command takes `delay` so that its progress dialog shows.
struct MemoryService {
  std::mutex mutex;
  bool installed = false;
  bool running = false;
  std::chrono::milliseconds delay{0};

  Result<> change(bool toInstalled, bool toRunning) {
    std::this_thread::sleep_for(delay);
    std::lock_guard lock(mutex);
    installed = toInstalled;
    running = toRunning;
    return {};
  }
};

class ScriptedUpdater final : public dravonik::updater::Updater {
 public:
  explicit ScriptedUpdater(std::string mode) : mode_(std::move(mode)) {}
  Result<std::optional<std::string>> CheckForUpdate() override {
    if (mode_ == "fail") return dravonik::Fail("no releases: connection refused");
    if (mode_ == "available") return std::optional<std::string>("v9.0.0");
    return std::optional<std::string>();
  }
  Result<> DownloadUpdate(const dravonik::updater::ProgressCallback& onProgress) override {
    for (int part = 1; part <= 4; ++part) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (onProgress) onProgress({.received = part * 1000u, .total = 4000u});
    }
    return dravonik::Fail("download checksum mismatch");
  }
  Result<> InstallUpdate() override { return dravonik::Fail("not downloaded"); }

 private:
  std::string mode_;
};

}  // namespace

int main(int argc, char** argv) {
  MemoryService service;
  std::string update = "none";
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--data-folder" && i + 1 < argc) {
      dravonik::test::UseDataFolder(argv[++i]);
    } else if (argument == "--service" && i + 1 < argc) {
      const std::string state = argv[++i];
      service.installed = state != "absent";
      service.running = state == "running";
    } else if (argument == "--service-delay" && i + 1 < argc) {
      service.delay = std::chrono::milliseconds(static_cast<int>(std::stod(argv[++i]) * 1000));
    } else if (argument == "--update" && i + 1 < argc) {
      update = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: dravonik-management-window [--data-folder FOLDER] [--service absent|stopped|running]"
                   " [--service-delay SECONDS] [--update none|available|fail]\n");
      return 2;
    }
  }

  auto toolkit = dravonik::ui::NewWindowToolkit({.releasesURL = "https://example.com/releases",
                                                 .dashboardURL = "https://example.com/dashboard",
                                                 .emailPlaceholder = "navn@eksempel.dk"});
  if (!toolkit) {
    std::fprintf(stderr, "%s\n", toolkit.error().text().c_str());
    return 1;
  }
  dravonik::test::PrepareToolkit();
  std::thread driverThread([] { dravonik::test::Drive(run); });
  {
    dravonik::RunOnceAgent agent;
    auto services = dravonik::DefaultWindowServices(agent);
    services.isServiceInstalled = [&] {
      std::lock_guard lock(service.mutex);
      return service.installed;
    };
    services.isServiceRunning = [&] {
      std::lock_guard lock(service.mutex);
      return service.running;
    };
    services.installService = [&] { return service.change(true, false); };
    services.startService = [&] { return service.change(true, true); };
    services.stopService = [&] { return service.change(true, false); };
    services.uninstallService = [&] { return service.change(false, false); };
    services.needsElevation = [] { return false; };
    services.newUpdater = [update](std::string_view) -> Result<std::unique_ptr<dravonik::updater::Updater>> {
      return std::make_unique<ScriptedUpdater>(update);
    };
    dravonik::ui::AgentGUI gui(**toolkit, services);
    gui.Start();
    (*toolkit)->Run([&gui](dravonik::ui::Action action) { gui.Press(action); }, [&gui] { gui.Closing(); });
  }
  toolkit->reset();
  dravonik::test::Answer({{"closed", true}});
  // The driver reads until the end of stdin.
  driverThread.join();
  dravonik::test::FinishToolkit();
  return 0;
}

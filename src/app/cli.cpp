#include "app/cli.h"

#include <cstdio>

#include "app/agent.h"
#include "app/elevation.h"
#include "app/flags.h"
#include "app/logging.h"
#include "app/service.h"
#include "app/version.h"
#include "auth/credentials.h"
#include "base/format.h"
#include "base/log.h"
#include "platform/elevation.h"
#include "platform/service.h"
#include "ui/gui.h"
#include "updater/update_mode.h"

namespace dravonik {
namespace {

// Closes the log file on every way out of a mode that opened it.
struct LoggingScope {
  ~LoggingScope() { closeLogging(); }
};

int runCommand(Result<> (*command)(), const char* failure) {
  if (auto done = command(); !done) {
    fmt::print(stdout, "{}{}\n", failure, done.error());
    return 1;
  }
  return 0;
}

}  // namespace

void printUsage() {
  fmt::print(stdout,
             "Dravonik Agent - {}\n"
             "\n"
             "Usage:\n"
             "  dravonik-agent.exe              Run interactively (with system tray)\n"
             "  dravonik-agent.exe -install     Install as Windows Service (requires Admin)\n"
             "  dravonik-agent.exe -uninstall   Uninstall Windows Service (requires Admin)\n"
             "  dravonik-agent.exe -start       Start the Windows Service\n"
             "  dravonik-agent.exe -stop        Stop the Windows Service\n"
             "  dravonik-agent.exe -status      Show service status\n"
             "  dravonik-agent.exe -help        Show this help\n"
             "\n"
             "Service Mode:\n"
             "  When installed as a service, the agent runs at system startup\n"
             "  and can capture the login screen (Session 0 support).\n"
             "\n"
             "Examples:\n"
             "  # Install and start service (run as Administrator):\n"
             "  dravonik-agent.exe -install\n"
             "  dravonik-agent.exe -start\n"
             "\n"
             "  # Check status:\n"
             "  dravonik-agent.exe -status\n",
             FullVersion);
}

int Main(const std::vector<std::string>& arguments) {
  // The update shortcut comes before anything else.
  if (arguments.size() >= 3 && arguments[1] == "--update-from") {
    runUpdateMode(arguments[2]);
    return 0;
  }

  // Elevation, skipped for a process the service control manager started (a failure to tell counts as "not").
  if (platform::ElevationRequired()) {
    const auto service = platform::StartedAsService();
    if (!(service && *service) && !isAdmin()) {
      fmt::print(stdout, "🔒 Administrator rettigheder kræves. Anmoder om elevation...\n");
      std::fflush(stdout);
      relaunchAsAdmin(arguments);
      return 0;
    }
  }

  FlagSet flags(arguments.empty() ? std::string("dravonik-agent") : arguments[0]);
  flags.Bool("install", "Install as Windows Service");
  flags.Bool("uninstall", "Uninstall Windows Service");
  flags.Bool("start", "Start the Windows Service");
  flags.Bool("stop", "Stop the Windows Service");
  flags.Bool("status", "Show service status");
  flags.Bool("logout", "Log out and clear saved credentials");
  flags.Bool("help", "Show help");
  flags.Bool("silent", "Run without GUI prompts");
  flags.Bool("console", "Run in console mode without system tray (full logging)");

  const std::vector<std::string> rest(arguments.empty() ? arguments.begin() : arguments.begin() + 1, arguments.end());
  const auto parsed = flags.Parse(rest);
  if (parsed.outcome != FlagSet::Outcome::Parsed) {
    fmt::print(stderr, "{}", parsed.message);
    return parsed.outcome == FlagSet::Outcome::HelpRequested ? 0 : 2;
  }

  // The first command flag that is set wins; the others are ignored.
  if (flags.Get("help")) {
    printUsage();
    return 0;
  }
  if (flags.Get("install")) return runCommand(installService, "❌ Kunne ikke installere service: ");
  if (flags.Get("uninstall")) return runCommand(uninstallService, "❌ Kunne ikke afinstallere service: ");
  if (flags.Get("start")) return runCommand(startService, "❌ Kunne ikke starte service: ");
  if (flags.Get("stop")) return runCommand(stopService, "❌ Kunne ikke stoppe service: ");
  if (flags.Get("status")) {
    showServiceStatus();
    return 0;
  }
  if (flags.Get("logout")) {
    if (auto cleared = auth::ClearCredentials(); !cleared) {
      fmt::print(stdout, "❌ Kunne ikke rydde login oplysninger: {}\n", cleared.error());
    } else {
      fmt::print(stdout, "✅ Logget ud!\n   Login oplysninger er ryddet.\n   Kør agent igen for at logge ind med en anden konto.\n");
    }
    return 0;
  }

  const auto service = platform::StartedAsService();
  if (!service) {
    fmt::print(stdout, "Kunne ikke afgøre om kører som service: {}\n", service.error());
    return 1;
  }
  if (*service) {
    if (!setupLogging()) return 1;
    LoggingScope closeLog;
    log::Print("🔧 Kører som Windows Service");
    runService();
    return 0;
  }
  if (flags.Get("console") || flags.Get("silent")) {
    if (auto ready = setupLogging(); !ready) {
      fmt::print(stdout, "Kunne ikke opsætte logging: {}\n", ready.error());
      return 1;
    }
    LoggingScope closeLog;
    if (flags.Get("console")) {
      log::Print("🔧 Kører i KONSOL tilstand (ingen system tray)");
      runConsoleMode();
    } else {
      log::Print("🔧 Kører i interaktiv tilstand");
      runInteractive();
    }
    return 0;
  }
  showGUI();
  return 0;
}

}  // namespace dravonik

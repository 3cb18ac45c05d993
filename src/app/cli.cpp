/*
 * Decides what one run of the program does and turns the outcome into an exit code. Main checks
 * the special starts first and the ordinary one last: update, elevation, flags, one-shot commands,
 * the service role, the logged console and silent modes, and finally the GUI. A check that settles
 * the role returns, so later ones can rely on it having been ruled out. At the elevation step this
 * process ends, and the elevated copy goes through the same checks from the top.
 */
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

// A failed Result becomes exit code 1, with its error printed after the failure text; success
// prints nothing here and gives 0.
int runCommand(Result<> (*command)(), const char* failure) {
  if (auto done = command(); !done) {
    fmt::print(stdout, "{}{}\n", failure, done.error());
    return 1;
  }
  return 0;
}

}  // namespace

void printUsage() {
  const auto& service = platform::ServiceManagerTexts();
  // The command column is as wide as the longest command ("<program> -uninstall") and three blanks.
  const std::string program = service.program;
  // The option -uninstall with its leading blank is 11 characters, and 3 more make 14: a 5-letter
  // program name gives a column of 19, of which the longest command fills 16.
  const size_t width = program.size() + 14;
  const auto row = [&](const std::string& command, const std::string& text) {
    // The inner braces take the padding width from the argument after command, so the order
    // command, width, text matters.
    return fmt::format("  {:<{}}{}\n", command, width, text);
  };
  const std::string admin = platform::ElevationRequired() ? " (requires Admin)" : "";
  fmt::print(stdout,
             "Dravonik Agent - {}\n"
             "\n"
             "Usage:\n"
             "{}{}{}{}{}{}{}"
             "\n"
             "Service Mode:\n"
             "{}\n"
             "\n"
             "Examples:\n"
             "  # Install and start service{}:\n"
             "  {} -install\n"
             "  {} -start\n"
             "\n"
             "  # Check status:\n"
             "  {} -status\n",
             FullVersion, row(program, "Run interactively (with system tray)"),
             row(program + " -install", "Install as " + service.serviceKind + admin),
             row(program + " -uninstall", "Uninstall " + service.serviceKind + admin),
             row(program + " -start", "Start the " + service.serviceKind),
             row(program + " -stop", "Stop the " + service.serviceKind),
             row(program + " -status", "Show service status"), row(program + " -help", "Show this help"),
             service.startupNote, platform::ElevationRequired() ? " (run as Administrator)" : "", program, program,
             program);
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
      // Flushed so that the message is out before the elevation prompt appears.
      std::fflush(stdout);
      relaunchAsAdmin(arguments);
      return 0;
    }
  }

  FlagSet flags(arguments.empty() ? std::string("dravonik-agent") : arguments[0]);
  const std::string& serviceKind = platform::ServiceManagerTexts().serviceKind;
  flags.Bool("install", "Install as " + serviceKind);
  flags.Bool("uninstall", "Uninstall " + serviceKind);
  flags.Bool("start", "Start the " + serviceKind);
  flags.Bool("stop", "Stop the " + serviceKind);
  flags.Bool("status", "Show service status");
  flags.Bool("logout", "Log out and clear saved credentials");
  flags.Bool("help", "Show help");
  flags.Bool("silent", "Run without GUI prompts");
  flags.Bool("console", "Run in console mode without system tray (full logging)");

  // begin() + 1 would be undefined on an empty vector, so that case yields an empty list.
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
  // First means the order of these checks, not of the command line: -stop -install installs.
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
      fmt::print(
          stdout,
          "✅ Logget ud!\n   Login oplysninger er ryddet.\n   Kør agent igen for at logge ind med en anden konto.\n");
    }
    return 0;
  }

  // Here a failure to tell ends the run, unlike in the elevation step, because the answer now
  // picks between the service role and a user's session.
  const auto service = platform::StartedAsService();
  if (!service) {
    fmt::print(stdout, "Kunne ikke afgøre om kører som service: {}\n", service.error());
    return 1;
  }
  if (*service) {
    if (!setupLogging()) return 1;
    // Created only after setupLogging succeeded and destroyed after runService has returned, so
    // the service's last lines still reach the log.
    LoggingScope closeLog;
    log::Printf("🔧 Kører som {}", platform::ServiceManagerTexts().serviceKind);
    runService();
    return 0;
  }
  if (flags.Get("console") || flags.Get("silent")) {
    if (auto ready = setupLogging(); !ready) {
      fmt::print(stdout, "Kunne ikke opsætte logging: {}\n", ready.error());
      return 1;
    }
    LoggingScope closeLog;
    // Console wins when both flags are given.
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

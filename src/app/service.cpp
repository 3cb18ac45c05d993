/*
 * Carries out the agent's service commands and the body of the service itself. The commands work
 * through a ServiceCommandContext, which supplies the executable path, the service manager, the
 * question, the pause and the output; the forms without arguments pass the real platform's. In the
 * service process, runService hands executeService to the platform's dispatcher, and that function
 * starts the agent, reports its state over the channel and answers requests until a stop or
 * shutdown.
 */
#include "app/service.h"

#include <cstdio>
#include <thread>

#include "app/agent.h"
#include "app/firewall.h"
#include "base/format.h"
#include "base/log.h"
#include "desktop/desktop.h"
#include "platform/process.h"

namespace dravonik {
namespace {

using platform::ServiceState;

const platform::ServiceTexts& texts() { return platform::ServiceManagerTexts(); }
const std::string& serviceName() { return texts().serviceName; }

constexpr const char* kDisplayName = "Dravonik Agent";
constexpr const char* kDescription = "Provides dravonik access with login screen support";

// Three restarts (after 5, 10 and 30 seconds), the failure count reset after a day.
const platform::ServiceRecovery kRecovery{{5, 10, 30}, 86400};

// Strips one enclosing pair, so a registered path in quotes compares equal to the bare one. The
// size check keeps a lone quote from counting as both ends.
std::string withoutQuotes(std::string text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') return text.substr(1, text.size() - 2);
  return text;
}

// Install and uninstall add the platform's hint about the manager; start and stop use a plain
// message.
std::string connectHint() { return fmt::format("failed to connect to service manager ({})", texts().managerHint); }

}  // namespace

ServiceCommandContext currentServiceContext() {
  return ServiceCommandContext{
      .executable = platform::ExecutablePath,
      .connect = platform::ConnectServiceManager,
      .ask = platform::AskYesNo,
      .sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
      .print =
          [](std::string_view text) {
            // Writes by length, since a string_view need not end in a null. The flush brings the
            // text out before a pause or a question that follows.
            std::fwrite(text.data(), 1, text.size(), stdout);
            std::fflush(stdout);
          },
  };
}

// Takes the raw number from the status, so a value outside the enumeration leaves the switch and
// reads as UNKNOWN.
std::string serviceStateText(int state) {
  switch (static_cast<ServiceState>(state)) {
    case ServiceState::Stopped:
      return "STOPPED";
    case ServiceState::StartPending:
      return "STARTING...";
    case ServiceState::StopPending:
      return "STOPPING...";
    case ServiceState::Running:
      return "RUNNING ✅";
    case ServiceState::ContinuePending:
      return "CONTINUING...";
    case ServiceState::PausePending:
      return "PAUSING...";
    case ServiceState::Paused:
      return "PAUSED";
  }
  return "UNKNOWN";
}

// A service already registered for this executable is an error; one for another executable is
// replaced after a yes, by removal and fresh creation. Once the removal succeeds, the old service
// is not restored if a later step fails.
Result<> installService(const ServiceCommandContext& context) {
  const auto executable = context.executable();
  if (!executable) return Wrap(executable.error(), "failed to get executable path");
  auto manager = context.connect();
  if (!manager) return Wrap(manager.error(), connectHint());

  if (auto existing = (*manager)->Open(serviceName())) {
    const auto registered = (*existing)->CommandLine();
    // The command line has been read by now. On Windows a deleted service disappears only when its
    // last handle is closed, so this one is released before uninstallService may run.
    existing->reset();
    // A command line that cannot be read is treated like a matching one, so no upgrade is offered
    // without a path to show. The comparison is exact, letter case included.
    if (!registered || withoutQuotes(*registered) == *executable)
      return Failf("service {} already exists - use -uninstall first", serviceName());
    context.print("⚠️  Service already exists with different executable:\n");
    context.print(fmt::format("   Current: {}\n", *registered));
    context.print(fmt::format("   New:     {}\n", *executable));
    context.print("\n");
    if (!context.ask("Dravonik Agent", "Do you want to upgrade to the new version?"))
      return Fail("service upgrade cancelled");
    context.print("🔄 Upgrading service...\n");
    // Drops this connection because uninstallService makes its own; a new one follows for the
    // creation below.
    manager->reset();
    if (auto removed = uninstallService(context); !removed)
      return Wrap(removed.error(), "failed to uninstall old service");
    manager = context.connect();
    if (!manager) return Wrap(manager.error(), "failed to reconnect to service manager");
  }

  auto created = (*manager)->Create({serviceName(), kDisplayName, kDescription, *executable});
  if (!created) return Wrap(created.error(), "failed to create service");
  // The service exists at this point, so missing recovery actions bring a warning and not a
  // failure.
  if (auto recovery = (*created)->SetRecovery(kRecovery); !recovery)
    context.print(fmt::format("⚠️  Warning: Could not set recovery actions: {}\n", recovery.error()));

  context.print(
      fmt::format("✅ Service installed successfully!\n"
                  "\n"
                  "   Service Name: {}\n"
                  "   Display Name: {}\n"
                  "   Executable:   {}\n"
                  "   Start Type:   Automatic\n"
                  "\n"
                  "To start the service, run:\n"
                  "   {} -start\n"
                  "\n"
                  "{}\n",
                  serviceName(), kDisplayName, *executable, texts().program, texts().managerTool));
  return {};
}

Result<> uninstallService(const ServiceCommandContext& context) {
  auto manager = context.connect();
  if (!manager) return Wrap(manager.error(), connectHint());
  auto service = (*manager)->Open(serviceName());
  if (!service) return Wrap(service.error(), fmt::format("service {} not found", serviceName()));

  // Only a state known to be other than stopped leads to a stop. If the query or the stop fails,
  // the deletion is still tried.
  if (auto status = (*service)->Status(); status && status->state != static_cast<int>(ServiceState::Stopped)) {
    context.print("Stopping service...\n");
    if (auto stopped = (*service)->Stop(); !stopped)
      context.print(fmt::format("⚠️  Warning: Could not stop service: {}\n", stopped.error()));
    // Gives the service time to end before it is deleted. The pause goes through the context, so a
    // caller can supply its own.
    context.sleep(std::chrono::seconds(2));
  }
  if (auto deleted = (*service)->Delete(); !deleted) return Wrap(deleted.error(), "failed to delete service");
  context.print("✅ Service uninstalled successfully!\n");
  return {};
}

Result<> startService(const ServiceCommandContext& context) {
  auto manager = context.connect();
  if (!manager) return Wrap(manager.error(), "failed to connect to service manager");
  auto service = (*manager)->Open(serviceName());
  if (!service)
    return Wrap(service.error(), fmt::format("service {} not found (install it first with -install)", serviceName()));
  if (auto started = (*service)->Start(); !started) return Wrap(started.error(), "failed to start service");
  context.print(
      fmt::format("✅ Service started successfully!\n"
                  "\n"
                  "Check status with: {} -status\n"
                  "View logs in: agent.log\n",
                  texts().program));
  return {};
}

Result<> stopService(const ServiceCommandContext& context) {
  auto manager = context.connect();
  if (!manager) return Wrap(manager.error(), "failed to connect to service manager");
  auto service = (*manager)->Open(serviceName());
  if (!service) return Wrap(service.error(), fmt::format("service {} not found", serviceName()));
  auto status = (*service)->Status();
  // Unlike in the uninstall, a failed query ends the command, because the state decides between
  // stopping and doing nothing.
  if (!status) return Wrap(status.error(), "failed to query service");
  if (status->state == static_cast<int>(ServiceState::Stopped)) {
    context.print("Service is already stopped.\n");
    return {};
  }
  if (auto stopped = (*service)->Stop(); !stopped) return Wrap(stopped.error(), "failed to stop service");
  context.print("✅ Service stopped successfully!\n");
  return {};
}

// Failures are printed, not returned: no connection gives the hint about rights, and a failed open
// reads as not installed.
void showServiceStatus(const ServiceCommandContext& context) {
  auto manager = context.connect();
  if (!manager) {
    context.print(fmt::format("Service: {}\n{}\n", serviceName(), texts().statusRightsHint));
    return;
  }
  auto service = (*manager)->Open(serviceName());
  if (!service) {
    context.print(fmt::format("Service: {}\nStatus:  NOT INSTALLED\n\nInstall with: {} -install\n", serviceName(),
                              texts().program));
    return;
  }
  auto status = (*service)->Status();
  if (!status) {
    context.print(fmt::format("❌ Cannot query service: {}\n", status.error()));
    return;
  }
  context.print(fmt::format("Service: {}\nStatus:  {}\nPID:     {}\n", serviceName(), serviceStateText(status->state),
                            status->processId));
}

Result<> installService() { return installService(currentServiceContext()); }
Result<> uninstallService() { return uninstallService(currentServiceContext()); }
Result<> startService() { return startService(currentServiceContext()); }
Result<> stopService() { return stopService(currentServiceContext()); }
void showServiceStatus() { showServiceStatus(currentServiceContext()); }

// Also false when the manager cannot be reached, so false does not prove that the service is
// absent.
bool isServiceInstalled() {
  auto manager = platform::ConnectServiceManager();
  return manager && (*manager)->Open(serviceName()).has_value();
}

// A service that is still starting or is paused gives false, as does a failure on the way to its
// status.
bool isServiceRunning() {
  auto manager = platform::ConnectServiceManager();
  if (!manager) return false;
  auto service = (*manager)->Open(serviceName());
  if (!service) return false;
  auto status = (*service)->Status();
  return status && status->state == static_cast<int>(ServiceState::Running);
}

platform::ServiceExit executeService(platform::ServiceChannel& channel) {
  channel.Report({ServiceState::StartPending, false, 0, 0});
  // A failed start ends the service before Running is reported, and returns {true, 1} where an
  // ordered stop returns {false, 0}.
  if (auto started = startAgent(); !started) {
    log::Printf("Service start fejlede: {}", started.error());
    return {true, 1};
  }
  // Before anyone has signed in there may be no desktop to reach, so the result only changes the
  // log and the service goes on to Running.
  if (auto desktopName = desktop::GetInputDesktop(); !desktopName) {
    log::Print("⚠️  Ingen skrivebords adgang (Session 0 / før-login)");
    log::Print("   Service kører - WebRTC manager håndterer skrivebords detektion");
  } else {
    log::Print("✅ Skrivebords adgang tilgængelig");
  }
  channel.Report({ServiceState::Running, true, 0, 0});
  log::Print("Service kører");

  // Requests are handled one at a time, and only stop and shutdown leave the loop.
  for (;;) {
    const platform::ServiceRequest request = channel.NextRequest();
    switch (request.kind) {
      case platform::ServiceRequest::Kind::Interrogate:
        channel.Report(channel.Current());
        log::Print("Service forespørgt - svarer");
        break;
      case platform::ServiceRequest::Kind::Stop:
      case platform::ServiceRequest::Kind::Shutdown:
        log::Print(request.kind == platform::ServiceRequest::Kind::Stop ? "Service modtog STOP kommando"
                                                                        : "Service modtog SHUTDOWN kommando");
        // Reported before stopAgent, so the manager sees the stop under way while the agent shuts
        // down.
        channel.Report({ServiceState::StopPending, false, 0, 0});
        stopAgent();
        return {false, 0};
      case platform::ServiceRequest::Kind::Other:
        // Such a request is logged with its code and leaves the reported state alone.
        log::Printf("Uventet kontrol forespørgsel #{}", request.code);
        break;
    }
  }
}

void runService() {
  log::Printf("Starter som {}...", texts().serviceKind);
  // The firewall rules are handled before the dispatcher gets the service body, so that work is
  // not part of the reported start.
  setupFirewallRules();
  Agent agent;
  if (auto ran = platform::RunServiceDispatcher(serviceName(), executeService); !ran)
    log::Fatalf("Service fejlede: {}", ran.error());
}

}  // namespace dravonik

/*
 * Runs the management window from the start of logging to its close, and keeps the agent that the
 * window can start inside this process. showGUI builds the toolkit, gives AgentGUI the functions
 * of DefaultWindowServices, then blocks in the toolkit's Run, which sends presses and the close
 * back to AgentGUI. RunOnceAgent holds at most one Agent: Start replaces it, Stop drops it.
 */
#include "ui/gui.h"

#include <cstdio>
#include <thread>

#include "app/agent.h"
#include "app/elevation.h"
#include "app/firewall.h"
#include "app/logging.h"
#include "app/service.h"
#include "base/format.h"
#include "base/log.h"
#include "platform/elevation.h"
#include "ui/window/window_toolkit.h"

namespace dravonik {

struct RunOnceAgent::State {
  std::unique_ptr<Agent> agent;
};

RunOnceAgent::RunOnceAgent() : state_(std::make_unique<State>()) {}

RunOnceAgent::~RunOnceAgent() = default;

Result<> RunOnceAgent::Start(const auth::Credentials& credentials) {
  // The old agent is destroyed before the new one is built, so two never exist side by side.
  state_->agent.reset();
  state_->agent = std::make_unique<Agent>();
  state_->agent->credentials = credentials;
  // startAgent takes no argument, so the credentials have to be in the agent before this call.
  if (auto started = startAgent(); !started) {
    state_->agent.reset();
    return started;
  }
  return {};
}

void RunOnceAgent::Stop() {
  // Without a started agent, or after a failed Start, there is nothing to stop and stopAgent is
  // not called.
  if (!state_->agent) return;
  stopAgent();
  state_->agent.reset();
}

// The startAgent and stopAgent entries hold a reference to `agent`, so it must outlive the
// returned services.
ui::WindowServices DefaultWindowServices(RunOnceAgent& agent) {
  return {
      .isLoggedIn = auth::IsLoggedIn,
      .loadCredentials = auth::LoadCredentials,
      .clearCredentials = auth::ClearCredentials,
      .loadConfig = config::Load,
      .login = auth::Login,
      .isServiceInstalled = [] { return isServiceInstalled(); },
      .isServiceRunning = [] { return isServiceRunning(); },
      .installService = [] { return installService(); },
      .startService = [] { return startService(); },
      .stopService = [] { return stopService(); },
      .uninstallService = [] { return uninstallService(); },
      .needsElevation = [] { return platform::ElevationRequired() && !isAdmin(); },
      .runAsAdmin = runAsAdmin,
      .setupFirewall = [] { setupFirewallRules(); },
      .startAgent = [&agent](const auth::Credentials& credentials) { return agent.Start(credentials); },
      .stopAgent = [&agent] { agent.Stop(); },
      .newUpdater = updater::NewUpdater,
      .sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
  };
}

void showGUI() {
  if (auto logging = setupLogging(); !logging) {
    fmt::print("Warning: Failed to setup logging: {}\n", logging.error());
  } else {
    fmt::print("✅ Logging setup successful\n");
  }
  std::fflush(stdout);
  log::Print("🖥️ Starting GUI mode...");
  log::Print("📱 Creating main window...");
  auto toolkit = ui::NewWindowToolkit(ui::BuildWindowLinks());
  if (!toolkit) {
    log::Printf("❌ Kunne ikke vise vinduet: {}", toolkit.error());
    closeLogging();
    return;
  }
  {
    // Destroyed in reverse order: the gui first, then the agent its services refer to, and the
    // toolkit only after this block.
    RunOnceAgent agent;
    ui::AgentGUI gui(**toolkit, DefaultWindowServices(agent));
    gui.Start();
    (*toolkit)->Run([&gui](ui::Action action) { gui.Press(action); }, [&gui] { gui.Closing(); });
  }
  toolkit->reset();
  closeLogging();
}

}  // namespace dravonik

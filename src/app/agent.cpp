/*
 * Runs the agent from start to stop for its console and tray modes. Each mode puts one Agent on
 * its stack, and startAgent and stopAgent reach it through Agent::Current() rather than a
 * parameter. The start fills that Agent step by step, later parts being built from earlier ones. A
 * stop has two halves: stopAgent takes the device offline while everything is still alive, then
 * the Agent's destructor ends the connection and frees the parts.
 */
#include "app/agent.h"

#include <chrono>
#include <memory>
#include <thread>

#include "app/firewall.h"
#include "auth/auth.h"
#include "base/log.h"
#include "desktop/desktop.h"
#include "device/id.h"
#include "platform/shell.h"
#include "platform/stop_request.h"
#include "ui/login_dialog.h"
#include "ui/tray.h"

namespace dravonik {
namespace {

Agent* current = nullptr;

// Usable credentials: the stored ones while they are valid, else refreshed with their refresh token.
Result<> ensureCredentials() {
  Agent& state = Agent::Current();
  if (auth::IsLoggedIn()) {
    if (auto loaded = auth::LoadCredentials()) {
      state.credentials = *loaded;
      log::Printf("✅ Using saved credentials for: {}", state.credentials.Email);
      return {};
    }
  }
  log::Print("⚠️  No valid credentials found");
  // Loaded again without the IsLoggedIn test: expired credentials are no use for requests, but
  // their refresh token can still bring new ones.
  auto stored = auth::LoadCredentials();
  if (!stored || stored->RefreshToken.empty())
    return Fail("no credentials found - run agent interactively to login first");

  log::Print("🔄 Attempting to refresh token...");
  auto refreshed = auth::RenewCredentials(state.config.SupabaseURL, state.config.SupabaseAnonKey, stored->RefreshToken);
  if (!refreshed || refreshed->outcome != auth::Renewal::Outcome::Renewed) {
    log::Print("❌ Token refresh failed - please run agent interactively to login");
    return Fail("authentication required - run agent interactively first");
  }
  state.credentials = refreshed->credentials;
  log::Printf("✅ Token refreshed for: {}", state.credentials.Email);
  return {};
}

}  // namespace

// previous_ takes the old value before the body replaces it, so Agents nest like a stack: with A
// alive, creating B makes B current, and destroying B brings A back. This holds only when they are
// destroyed in reverse order of creation.
Agent::Agent() : injector(platform::NewInputInjector()), previous_(current) { current = this; }

Agent::~Agent() {
  // Stop comes before join because join waits until ListenForSessions returns. The manager may be
  // freed only after that, as the thread uses it through a raw pointer.
  if (manager) manager->Stop();
  // A start that failed early has no thread, and joining a std::thread that is not joinable
  // throws.
  if (listener.joinable()) listener.join();
  manager.reset();
  device.reset();
  tokens.reset();
  injector.reset();
  // Put back last, so code that calls Agent::Current() during the teardown still gets this Agent.
  current = previous_;
}

Agent& Agent::Current() {
  if (current == nullptr) log::Fatalf("no agent state: the mode must own one");
  return *current;
}

// Returns at the first failing step and undoes nothing: what was created stays in the Agent for
// the destructor. If Register fails, for example, the token provider and the device exist, but
// manager is null and listener is not joinable.
Result<> startAgent() {
  Agent& state = Agent::Current();
  auto loaded = config::Load();
  if (!loaded) return Wrap(loaded.error(), "failed to load config");
  state.config = *loaded;

  log::Printf("📁 Credentials path: {}", auth::GetCredentialsPath());
  const auto id = device::GetOrCreateDeviceID();
  log::Printf("🔑 Device ID: {}", id ? *id : std::string());

  // Needs state.config for the refresh, and must fill state.credentials before the token provider
  // is built from them.
  if (auto ready = ensureCredentials(); !ready) return ready;
  state.tokens =
      std::make_unique<auth::TokenProvider>(state.credentials, state.config.SupabaseURL, state.config.SupabaseAnonKey);
  state.tokens->Start();

  auto created = device::New(state.config);
  if (!created) return Wrap(created.error(), "failed to initialize device");
  state.device = std::move(*created);

  log::Print("📱 Registering device...");
  if (auto registered = state.device->Register(); !registered)
    return Wrap(registered.error(), "failed to register device");
  log::Printf("✅ Device registered: {}", state.device->ID);
  log::Printf("   Name: {}", state.device->Name);
  log::Printf("   Platform: {}", state.device->Platform);
  log::Printf("   Arch: {}", state.device->Arch);

  state.device->StartPresence(*state.tokens);

  auto manager = session::New(state.config, *state.device, *state.injector, *state.tokens);
  if (!manager) return Wrap(manager.error(), "failed to initialize WebRTC");
  state.manager = std::move(*manager);

  log::Print("👂 Listening for incoming connections...");
  // Assigning to a std::thread that is still joinable ends the process, so an Agent that has
  // started successfully cannot be started a second time.
  state.listener = std::thread([manager = state.manager.get()] { manager->ListenForSessions(); });
  return {};
}

void stopAgent() {
  Agent& state = Agent::Current();
  // startAgent sets tokens before device, so a device here means that *state.tokens is valid too.
  if (state.device) {
    // A heartbeat after this would mark the device online again.
    state.device->StopPresence();
    (void)state.device->SetOffline(*state.tokens);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

void runConsoleMode() {
  // Declared first so that the early returns below also run its destructor, which copes with an
  // Agent that never started.
  Agent agent;
  // Ctrl+C and SIGTERM run the stop sequence below instead of ending the process where it stands.
  platform::CatchStopRequests();
  log::Print("========================================");
  log::Print("🖥️  KONSOL TILSTAND - Fuld Logging Aktiveret");
  log::Print("========================================");
  log::Print("Tryk Ctrl+C for at stoppe agenten");
  log::Print("");

  setupFirewallRules();

  if (!auth::IsLoggedIn()) {
    log::Print("❌ Ikke logget ind! Kør uden --console først for at logge ind via GUI");
    log::Printf("   Eller kør: {} --silent for at logge ind via native dialog", platform::AgentCommandName());
    return;
  }
  auto credentials = auth::LoadCredentials();
  if (!credentials) {
    log::Printf("❌ Kunne ikke indlæse gemte credentials: {}", credentials.error());
    return;
  }
  log::Printf("✅ Logget ind som: {}", credentials->Email);
  agent.credentials = *credentials;

  if (auto name = desktop::GetInputDesktop(); !name) {
    log::Printf("⚠️  Kan ikke detektere skrivebord: {}", name.error());
  } else {
    log::Printf("🖥️  Nuværende skrivebord: {}", *name);
  }

  if (auto started = startAgent(); !started) log::Fatalf("❌ Kunne ikke starte agent: {}", started.error());

  log::Print("");
  log::Print("========================================");
  log::Print("✅ Agent kører! Venter på forbindelser...");
  log::Print("   Tjek dashboard for at forbinde");
  log::Print("   Tryk Ctrl+C for at stoppe");
  log::Print("========================================");

  platform::WaitForStopRequest();
  log::Print("🛑 Stopper agenten...");
  stopAgent();
  // Leaving ends the agent's state: the current connection closes and its session is marked "ended".
}

// setupFirewallRules is overloaded, so a lambda picks the one without arguments; its bare name
// would not convert to std::function.
InteractiveParts InteractiveParts::Platform() {
  return {
      .showLoginDialog = ui::ShowLoginDialog,
      .loadCredentials = auth::LoadCredentials,
      .setupFirewall = [] { setupFirewallRules(); },
      .runTray = [](const device::Device& device,
                    std::function<void()> onExit) { tray::New(device, std::move(onExit))->Run(); },
  };
}

void runInteractive() { runInteractiveWith(InteractiveParts::Platform()); }

void runInteractiveWith(const InteractiveParts& parts) {
  Agent agent;
  // Each round starts from the beginning: stored credentials that stop reading between the check and the load are
  // cleared, and the next round asks for a sign-in.
  for (;;) {
    parts.setupFirewall();
    if (auth::IsLoggedIn()) {
      auto loaded = parts.loadCredentials();
      if (!loaded) {
        log::Print("⚠️  Kunne ikke indlæse gemte credentials, log venligst ind igen");
        (void)auth::ClearCredentials();
        continue;
      }
      log::Printf("✅ Allerede logget ind som: {}", loaded->Email);
      break;
    }
    log::Print("🔐 Login påkrævet...");
    // The dialog needs the URL and key now, while agent.config is filled only later by startAgent.
    auto settings = config::Load();
    if (!settings) log::Fatalf("Kunne ikke indlæse config: {}", settings.error());
    const auto result = parts.showLoginDialog(settings->SupabaseURL, settings->SupabaseAnonKey);
    if (!result || !result->Success) {
      log::Print("❌ Login annulleret eller fejlet");
      return;
    }
    log::Printf("✅ Logget ind som: {}", result->Email);
    break;
  }

  // A failed load is passed over here, since startAgent reads the credentials itself and reports
  // when none are usable.
  if (auto credentials = parts.loadCredentials()) agent.credentials = *credentials;

  if (auto name = desktop::GetInputDesktop(); !name) {
    log::Printf("⚠️  Kan ikke detektere skrivebord: {}", name.error());
    log::Print("   (Dette er normalt når der køres som service)");
  } else {
    log::Printf("🖥️  Nuværende skrivebord: {}", *name);
    if (desktop::IsOnLoginScreen()) log::Print("⚠️  Kører på login skærm - begrænset funktionalitet");
  }

  if (auto started = startAgent(); !started) log::Fatalf("Kunne ikke starte agent: {}", started.error());

  log::Print("🔔 Starter system tray...");
  // startAgent succeeded, so agent.device is set. The exit callback finds the Agent through
  // Agent::Current(), so it must run before this function returns and destroys it.
  parts.runTray(*agent.device, [] {
    log::Print("🛑 Lukker ned fra system tray...");
    stopAgent();
    log::Print("👋 Farvel!");
  });
  // Leaving ends the agent's state: the current connection closes and its session is marked "ended".
}

}  // namespace dravonik

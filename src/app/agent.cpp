#include "app/agent.h"

#include <chrono>
#include <memory>
#include <thread>

#include "app/firewall.h"
#include "app/not_available.h"
#include "auth/auth.h"
#include "base/log.h"
#include "desktop/desktop.h"
#include "device/id.h"
#include "platform/stop_request.h"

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

Agent::Agent() : injector(platform::NewInputInjector()), previous_(current) { current = this; }

Agent::~Agent() {
  if (manager) manager->Stop();
  if (listener.joinable()) listener.join();
  manager.reset();
  device.reset();
  tokens.reset();
  injector.reset();
  current = previous_;
}

Agent& Agent::Current() {
  if (current == nullptr) log::Fatalf("no agent state: the mode must own one");
  return *current;
}

Result<> startAgent() {
  Agent& state = Agent::Current();
  auto loaded = config::Load();
  if (!loaded) return Wrap(loaded.error(), "failed to load config");
  state.config = *loaded;

  log::Printf("📁 Credentials path: {}", auth::GetCredentialsPath());
  const auto id = device::GetOrCreateDeviceID();
  log::Printf("🔑 Device ID: {}", id ? *id : std::string());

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
  state.listener = std::thread([manager = state.manager.get()] { manager->ListenForSessions(); });
  return {};
}

void stopAgent() {
  Agent& state = Agent::Current();
  if (state.device) {
    // A heartbeat after this would mark the device online again.
    state.device->StopPresence();
    (void)state.device->SetOffline(*state.tokens);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

void runConsoleMode() {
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
    log::Print("   Eller kør: dravonik-agent.exe --silent for at logge ind via native dialog");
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

void runInteractive() { NotAvailable("silent mode"); }

}  // namespace dravonik

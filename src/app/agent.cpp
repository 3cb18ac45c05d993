#include "app/agent.h"

#include <chrono>
#include <memory>
#include <thread>

#include "app/not_available.h"
#include "auth/auth.h"
#include "auth/credentials.h"
#include "base/log.h"
#include "config/config.h"
#include "desktop/desktop.h"
#include "device/device.h"
#include "device/id.h"
#include "session/manager.h"

namespace dravonik {
namespace {

// The process-wide agent state: written by the start sequence before its tasks start, read afterwards.
struct AgentState {
  config::Config config;
  auth::Credentials credentials;
  std::unique_ptr<device::Device> device;
  std::unique_ptr<session::Manager> manager;
  std::thread listener;  // the session listener, for the life of the process

  ~AgentState() {
    if (manager) manager->Stop();
    if (listener.joinable()) listener.join();
  }
};

AgentState& agent() {
  static AgentState state;
  return state;
}

// Usable credentials: the stored ones while they are valid, else refreshed with their refresh token.
Result<> ensureCredentials() {
  AgentState& state = agent();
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
  auto refreshed = auth::RefreshToken(state.config.SupabaseURL, state.config.SupabaseAnonKey, stored->RefreshToken);
  if (!refreshed || !refreshed->Success) {
    log::Print("❌ Token refresh failed - please run agent interactively to login");
    return Fail("authentication required - run agent interactively first");
  }
  log::Printf("✅ Token refreshed for: {}", refreshed->Email);
  if (auto reloaded = auth::LoadCredentials()) state.credentials = *reloaded;
  return {};
}

}  // namespace

Result<> startAgent() {
  AgentState& state = agent();
  auto loaded = config::Load();
  if (!loaded) return Wrap(loaded.error(), "failed to load config");
  state.config = *loaded;

  log::Printf("📁 Credentials path: {}", auth::GetCredentialsPath());
  const auto id = device::GetOrCreateDeviceID();
  log::Printf("🔑 Device ID: {}", id ? *id : std::string());

  if (auto ready = ensureCredentials(); !ready) return ready;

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

  state.device->StartPresence();

  auto manager = session::New(state.config, *state.device);
  if (!manager) return Wrap(manager.error(), "failed to initialize WebRTC");
  state.manager = std::move(*manager);

  log::Print("👂 Listening for incoming connections...");
  state.listener = std::thread([manager = state.manager.get()] { manager->ListenForSessions(); });
  return {};
}

void stopAgent() {
  if (agent().device) (void)agent().device->SetOffline();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

void runConsoleMode() {
  log::Print("========================================");
  log::Print("🖥️  KONSOL TILSTAND - Fuld Logging Aktiveret");
  log::Print("========================================");
  log::Print("Tryk Ctrl+C for at stoppe agenten");
  log::Print("");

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
  agent().credentials = *credentials;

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

  // Serves until the process is ended (Ctrl+C or closing the console).
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

void runInteractive() { NotAvailable("silent mode"); }

}  // namespace dravonik

#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "auth/auth.h"
#include "auth/credentials.h"
#include "auth/token_provider.h"
#include "base/error.h"
#include "config/config.h"
#include "device/device.h"
#include "platform/input_injector.h"
#include "session/manager.h"

namespace dravonik {

// The agent's process-wide state: the input injector, the configuration, the credentials, the device and the
// session manager with its listener. A mode that serves connections owns one for as long as it serves; the start
// sequence fills it and its end takes it down in the reverse order of creation (the listener, the manager with the
// current connection, whose session is marked "ended", the device's heartbeat, the token renewal, the injector). The
// WebRTC stack's event thread outlives it.
class Agent {
 public:
  Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  ~Agent();

  // The one Agent of the process; startAgent and stopAgent work on it.
  static Agent& Current();

  std::unique_ptr<platform::InputInjector> injector;
  config::Config config;
  auth::Credentials credentials;
  // The access token of the device's and the sessions' requests, renewed before it expires.
  std::unique_ptr<auth::TokenProvider> tokens;
  std::unique_ptr<device::Device> device;
  std::unique_ptr<session::Manager> manager;
  std::thread listener;  // the session listener

 private:
  Agent* previous_;
};

// The one start sequence of every mode that serves connections: configuration, credentials (refreshed when they have
// expired), device identifier, registration and presence, then the session manager and its listener. Meant to run
// once per Agent.
Result<> startAgent();

// Stops the heartbeat and marks the device offline (when there is one), and gives the request 500 ms.
void stopAgent();

// Console mode: serves connections with full logging until the user stops it (Ctrl+C).
void runConsoleMode();

// Silent mode: signs in with the native dialog when needed and serves connections from the notification area.
void runInteractive();

// What silent mode shows and reads besides the agent's own state: the platform's windows and the stored credentials
// by default.
struct InteractiveParts {
  // The sign-in dialog for the backend URL and anonymous key; none when it was closed without a sign-in.
  std::function<std::optional<auth::AuthResult>(const std::string&, const std::string&)> showLoginDialog;
  std::function<Result<auth::Credentials>()> loadCredentials;
  // The firewall rules for the agent, checked at the start of every round.
  std::function<void()> setupFirewall;
  // Shows the tray for the device until it quits, then calls onExit.
  std::function<void(const device::Device&, std::function<void()> onExit)> runTray;

  static InteractiveParts Platform();
};
void runInteractiveWith(const InteractiveParts& parts);

}  // namespace dravonik

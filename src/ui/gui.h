#pragma once

#include <memory>

#include "ui/window/agent_gui.h"

namespace dravonik {

// Creates the management window and runs it until it closes.
void showGUI();

// The process's own services for the window: stored credentials, the backend, the service commands, the agent run in
// this process (owned by `agent`, whose state ends when it is destroyed) and the updater.
class RunOnceAgent;
ui::WindowServices DefaultWindowServices(RunOnceAgent& agent);

// The agent that the window's run-once action starts inside the process.
class RunOnceAgent {
 public:
  RunOnceAgent();
  ~RunOnceAgent();
  RunOnceAgent(const RunOnceAgent&) = delete;
  RunOnceAgent& operator=(const RunOnceAgent&) = delete;

  Result<> Start(const auth::Credentials& credentials);
  // Marks the device offline and ends the agent's state (its listener, the current connection, the heartbeat).
  void Stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace dravonik

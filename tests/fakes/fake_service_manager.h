/*
 * Keeps all service data in one state struct that the test owns, while the manager and service
 * objects are thin handles holding a reference to it. A change made through one handle is
 * therefore seen by the others, and the state must outlive them all. There is no locking, so calls
 * must not overlap across threads.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/service.h"

namespace dravonik::fakes {

// A service manager with at most one service, its registration and what was done to it; set a failure to make that
// call fail with its text.
struct FakeServiceManagerState {
  bool registered = false;
  std::string commandLine;
  platform::ServiceStatus status{static_cast<int>(platform::ServiceState::Stopped), 0};
  std::optional<platform::ServiceDefinition> created;
  std::optional<platform::ServiceRecovery> recovery;
  int stopRequests = 0;
  int connections = 0;
  // Counts live manager and service objects together: a manager with one opened service gives 2,
  // and 0 means every handle was released.
  int openHandles = 0;

  // An empty text means no injected failure; a text that is set keeps failing its call until the
  // test clears it.
  std::string connectFailure, openFailure, queryConfigFailure, statusFailure, startFailure, stopFailure, deleteFailure,
      createFailure, recoveryFailure;
};

class FakeService final : public platform::Service {
 public:
  explicit FakeService(FakeServiceManagerState& state) : state_(state) { ++state_.openHandles; }
  ~FakeService() override { --state_.openHandles; }

  Result<std::string> CommandLine() override {
    if (!state_.queryConfigFailure.empty()) return Fail(state_.queryConfigFailure);
    return state_.commandLine;
  }
  Result<platform::ServiceStatus> Status() override {
    if (!state_.statusFailure.empty()) return Fail(state_.statusFailure);
    return state_.status;
  }
  Result<> Start() override {
    if (!state_.startFailure.empty()) return Fail(state_.startFailure);
    // Nothing here moves on from the pending state, so a test that needs a running service sets
    // the status itself.
    state_.status.state = static_cast<int>(platform::ServiceState::StartPending);
    return {};
  }
  Result<> Stop() override {
    // Counted before the failure check, so a refused stop is counted too.
    ++state_.stopRequests;
    if (!state_.stopFailure.empty()) return Fail(state_.stopFailure);
    state_.status.state = static_cast<int>(platform::ServiceState::StopPending);
    return {};
  }
  Result<> Delete() override {
    if (!state_.deleteFailure.empty()) return Fail(state_.deleteFailure);
    // Only the flag changes: later Open calls fail, but handles already open still answer from the
    // remaining state.
    state_.registered = false;
    return {};
  }
  Result<> SetRecovery(const platform::ServiceRecovery& recovery) override {
    if (!state_.recoveryFailure.empty()) return Fail(state_.recoveryFailure);
    state_.recovery = recovery;
    return {};
  }
  Result<platform::ServiceRecovery> Recovery() override {
    if (!state_.recovery) return Fail("no recovery");
    return *state_.recovery;
  }

 private:
  FakeServiceManagerState& state_;
};

class FakeServiceManager final : public platform::ServiceManager {
 public:
  explicit FakeServiceManager(FakeServiceManagerState& state) : state_(state) { ++state_.openHandles; }
  ~FakeServiceManager() override { --state_.openHandles; }

  // The name is ignored, so any name opens the one registered service.
  Result<std::unique_ptr<platform::Service>> Open(const std::string&) override {
    if (!state_.openFailure.empty()) return Fail(state_.openFailure);
    if (!state_.registered) return Fail("The specified service does not exist as an installed service");
    return std::make_unique<FakeService>(state_);
  }
  Result<std::unique_ptr<platform::Service>> Create(const platform::ServiceDefinition& definition) override {
    if (!state_.createFailure.empty()) return Fail(state_.createFailure);
    if (state_.registered) return Fail("The specified service already exists");
    state_.registered = true;
    state_.created = definition;
    state_.commandLine = definition.executable;
    // A new registration starts out stopped, but recovery settings from an earlier one stay in
    // place.
    state_.status = {static_cast<int>(platform::ServiceState::Stopped), 0};
    return std::make_unique<FakeService>(state_);
  }

 private:
  FakeServiceManagerState& state_;
};

}  // namespace dravonik::fakes

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

// The system's service manager: the service control manager on Windows, the user's systemd manager on Linux.
namespace dravonik::platform {

// Whether the service manager started this process: yes, no, or an error when that cannot be told.
Result<bool> StartedAsService();

// A service's state, numbered as the Windows service control manager numbers them (other numbers: unknown).
enum class ServiceState : int {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};

struct ServiceStatus {
  int state = 0;                // a ServiceState number
  std::uint32_t processId = 0;  // 0 when the service has no process
};

// What to do when the service's process ends without having reported that it stopped: restart it after each delay in
// turn (the last one repeats), and count failures afresh after `resetSeconds` without one.
struct ServiceRecovery {
  std::vector<int> restartDelaysSeconds;
  int resetSeconds = 0;
  friend bool operator==(const ServiceRecovery&, const ServiceRecovery&) = default;
};

// A service to register: its own process running `executable` with no arguments, started with the system (Windows:
// under the local system account; Linux: with the user's manager).
struct ServiceDefinition {
  std::string name;
  std::string displayName;
  std::string description;
  std::string executable;  // full path
};

// One opened service; closed when destroyed.
class Service {
 public:
  virtual ~Service() = default;
  // The registered command line as the service manager holds it (Windows: double-quoted when it contains blanks).
  virtual Result<std::string> CommandLine() = 0;
  virtual Result<ServiceStatus> Status() = 0;
  // Asks the service manager to start the service (with no arguments); does not wait for it to run.
  virtual Result<> Start() = 0;
  // Sends the stop request; does not wait for the service to stop.
  virtual Result<> Stop() = 0;
  // Removes the registration (a running service is removed once it has stopped).
  virtual Result<> Delete() = 0;
  virtual Result<> SetRecovery(const ServiceRecovery& recovery) = 0;
  virtual Result<ServiceRecovery> Recovery() = 0;
};

// A connection to the service manager; closed when destroyed.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual Result<std::unique_ptr<Service>> Open(const std::string& name) = 0;
  virtual Result<std::unique_ptr<Service>> Create(const ServiceDefinition& definition) = 0;
};

// Connects to the local service manager with the rights to install, control and remove services.
Result<std::unique_ptr<ServiceManager>> ConnectServiceManager();

// Texts that name this platform's ways of managing the service.
struct ServiceTexts {
  std::string serviceName;       // the name the service is registered under
  std::string serviceKind;       // what the service is called: "Windows Service"
  std::string program;           // how the user runs the agent: "dravonik-agent.exe"
  std::string managerHint;       // the connection failure's hint: "are you running as Administrator?"
  std::string statusRightsHint;  // status without the rights to read it
  std::string managerTool;       // "Or use ..." line after an install
  std::string startupNote;       // what the help text says of the service mode (two lines)
};
const ServiceTexts& ServiceManagerTexts();

// --- Inside the service's own process ---

// A control request from the service manager.
struct ServiceRequest {
  enum class Kind { Interrogate, Stop, Shutdown, Other };
  Kind kind = Kind::Other;
  std::uint32_t code = 0;  // the service manager's control code
};

// A status report to the service manager.
struct ServiceReport {
  ServiceState state = ServiceState::StartPending;
  bool acceptsStopAndShutdown = false;
  std::uint32_t checkPoint = 0;
  std::uint32_t waitHintMs = 0;
};

// How the service ended: the exit code, and whether it is the service's own (service-specific) code.
struct ServiceExit {
  bool serviceSpecific = false;
  std::uint32_t code = 0;
};

// The requests coming in and the reports going out, for the service's handler.
class ServiceChannel {
 public:
  virtual ~ServiceChannel() = default;
  // Blocks until the next request arrives.
  virtual ServiceRequest NextRequest() = 0;
  virtual void Report(const ServiceReport& report) = 0;
  // The last report sent (what an interrogation answers).
  virtual ServiceReport Current() = 0;
};

using ServiceHandler = std::function<ServiceExit(ServiceChannel&)>;

// Hands the process to the service manager as the service `name`: `handler` runs on the service's thread with the
// requests and reports, and the service is reported stopped with its exit when it returns. Returns then, or at once
// with the error when the process cannot become that service.
Result<> RunServiceDispatcher(const std::string& name, const ServiceHandler& handler);

// Asks the user a yes/no question (Windows: a system message box with the question icon). True for yes.
bool AskYesNo(const std::string& title, const std::string& text);

}  // namespace dravonik::platform

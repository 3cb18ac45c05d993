#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <condition_variable>
#include <cwchar>
#include <deque>
#include <mutex>

#include "platform/service.h"
#include "platform/windows/strings_win.h"

namespace dravonik::platform {
namespace {

std::unexpected<Error> lastError() { return Fail(SystemErrorText(GetLastError())); }

// An SC_HANDLE closed when it goes out of scope.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE handle) : handle_(handle) {}
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() {
    if (handle_ != nullptr) CloseServiceHandle(handle_);
  }
  SC_HANDLE get() const { return handle_; }

 private:
  SC_HANDLE handle_;
};

class WindowsService final : public Service {
 public:
  explicit WindowsService(SC_HANDLE handle) : handle_(handle) {}

  Result<std::string> CommandLine() override {
    DWORD needed = 0;
    QueryServiceConfigW(handle_.get(), nullptr, 0, &needed);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return lastError();
    std::vector<unsigned char> buffer(needed);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!QueryServiceConfigW(handle_.get(), config, needed, &needed)) return lastError();
    return Narrow(config->lpBinaryPathName != nullptr ? config->lpBinaryPathName : L"");
  }

  Result<ServiceStatus> Status() override {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(handle_.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                              &needed))
      return lastError();
    return ServiceStatus{static_cast<int>(status.dwCurrentState), status.dwProcessId};
  }

  Result<> Start() override {
    if (!StartServiceW(handle_.get(), 0, nullptr)) return lastError();
    return {};
  }

  Result<> Stop() override {
    SERVICE_STATUS status{};
    if (!ControlService(handle_.get(), SERVICE_CONTROL_STOP, &status)) return lastError();
    return {};
  }

  Result<> Delete() override {
    if (!DeleteService(handle_.get())) return lastError();
    return {};
  }

  Result<> SetRecovery(const ServiceRecovery& recovery) override {
    std::vector<SC_ACTION> actions;
    for (const int seconds : recovery.restartDelaysSeconds)
      actions.push_back(SC_ACTION{SC_ACTION_RESTART, static_cast<DWORD>(seconds) * 1000});
    SERVICE_FAILURE_ACTIONSW failure{};
    failure.dwResetPeriod = static_cast<DWORD>(recovery.resetSeconds);
    failure.lpRebootMsg = nullptr;
    failure.lpCommand = nullptr;
    failure.cActions = static_cast<DWORD>(actions.size());
    failure.lpsaActions = actions.data();
    if (!ChangeServiceConfig2W(handle_.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) return lastError();
    return {};
  }

  Result<ServiceRecovery> Recovery() override {
    DWORD needed = 0;
    QueryServiceConfig2W(handle_.get(), SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &needed);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return lastError();
    std::vector<unsigned char> buffer(needed);
    if (!QueryServiceConfig2W(handle_.get(), SERVICE_CONFIG_FAILURE_ACTIONS, buffer.data(), needed, &needed))
      return lastError();
    const auto* failure = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buffer.data());
    ServiceRecovery recovery;
    recovery.resetSeconds = static_cast<int>(failure->dwResetPeriod);
    for (DWORD i = 0; i < failure->cActions; ++i) {
      if (failure->lpsaActions[i].Type != SC_ACTION_RESTART) return Failf("action {} is not a restart", i + 1);
      recovery.restartDelaysSeconds.push_back(static_cast<int>(failure->lpsaActions[i].Delay / 1000));
    }
    return recovery;
  }

 private:
  ScHandle handle_;
};

class WindowsServiceManager final : public ServiceManager {
 public:
  explicit WindowsServiceManager(SC_HANDLE handle) : handle_(handle) {}

  Result<std::unique_ptr<Service>> Open(const std::string& name) override {
    const SC_HANDLE service = OpenServiceW(handle_.get(), Widen(name).c_str(), SERVICE_ALL_ACCESS);
    if (service == nullptr) return lastError();
    return std::make_unique<WindowsService>(service);
  }

  Result<std::unique_ptr<Service>> Create(const ServiceDefinition& definition) override {
    // The program alone, quoted when it contains blanks so that no shorter path is taken for it.
    std::string commandLine = definition.executable;
    if (commandLine.find(' ') != std::string::npos) commandLine = "\"" + commandLine + "\"";
    const SC_HANDLE service =
        CreateServiceW(handle_.get(), Widen(definition.name).c_str(), Widen(definition.displayName).c_str(),
                       SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE,
                       Widen(commandLine).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (service == nullptr) return lastError();
    auto created = std::make_unique<WindowsService>(service);
    std::wstring description = Widen(definition.description);
    SERVICE_DESCRIPTIONW text{description.data()};
    if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &text)) {
      // Created without its description: take it away again rather than leave half a registration.
      const auto failure = lastError();
      (void)created->Delete();
      return failure;
    }
    return created;
  }

 private:
  ScHandle handle_;
};

// --- The service's own process ---

class DispatchedService final : public ServiceChannel {
 public:
  void Attach(SERVICE_STATUS_HANDLE handle) { handle_ = handle; }

  ServiceRequest NextRequest() override {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [this] { return !requests_.empty(); });
    const ServiceRequest request = requests_.front();
    requests_.pop_front();
    return request;
  }

  void Report(const ServiceReport& report) override {
    {
      std::lock_guard lock(mutex_);
      current_ = report;
    }
    send(report, NO_ERROR, 0);
  }

  ServiceReport Current() override {
    std::lock_guard lock(mutex_);
    return current_;
  }

  void Finish(const ServiceExit& exit) {
    ServiceReport stopped;
    stopped.state = ServiceState::Stopped;
    if (exit.serviceSpecific)
      send(stopped, ERROR_SERVICE_SPECIFIC_ERROR, exit.code);
    else
      send(stopped, exit.code, 0);
  }

  // On the dispatcher's thread: queue the request; the handler answers interrogations from its loop as well.
  void Deliver(DWORD control) {
    ServiceRequest request;
    request.code = control;
    switch (control) {
      case SERVICE_CONTROL_INTERROGATE:
        request.kind = ServiceRequest::Kind::Interrogate;
        break;
      case SERVICE_CONTROL_STOP:
        request.kind = ServiceRequest::Kind::Stop;
        break;
      case SERVICE_CONTROL_SHUTDOWN:
        request.kind = ServiceRequest::Kind::Shutdown;
        break;
      default:
        request.kind = ServiceRequest::Kind::Other;
    }
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    arrived_.notify_one();
  }

 private:
  void send(const ServiceReport& report, DWORD exitCode, DWORD specificCode) {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = static_cast<DWORD>(report.state);
    status.dwControlsAccepted = report.acceptsStopAndShutdown ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status.dwWin32ExitCode = exitCode;
    status.dwServiceSpecificExitCode = specificCode;
    status.dwCheckPoint = report.checkPoint;
    status.dwWaitHint = report.waitHintMs;
    SetServiceStatus(handle_, &status);
  }

  SERVICE_STATUS_HANDLE handle_ = nullptr;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<ServiceRequest> requests_;
  ServiceReport current_;
};

// The dispatcher calls ServiceMain without a context: the one service of the process is kept here while it runs. The
// channel belongs to RunServiceDispatcher, which returns only after the dispatcher has ended, so a late control
// request never finds it gone.
std::wstring dispatchedName;
const ServiceHandler* dispatchedHandler = nullptr;
DispatchedService* dispatchedChannel = nullptr;

DWORD WINAPI onControl(DWORD control, DWORD, void*, void* context) {
  static_cast<DispatchedService*>(context)->Deliver(control);
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD, wchar_t**) {
  DispatchedService& channel = *dispatchedChannel;
  const SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(dispatchedName.c_str(), onControl, &channel);
  if (handle == nullptr) return;
  channel.Attach(handle);
  channel.Finish((*dispatchedHandler)(channel));
}

}  // namespace

// The service control manager starts services as children of services.exe: look at the parent process's image name.
Result<bool> StartedAsService() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return Failf("process snapshot: {}", SystemErrorText(GetLastError()));

  const DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  bool foundSelf = false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      foundSelf = true;
      break;
    }
  }
  bool parentIsServices = false;
  if (foundSelf) {
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
      if (entry.th32ProcessID == parent) {
        parentIsServices = _wcsicmp(entry.szExeFile, L"services.exe") == 0;
        break;
      }
    }
  }
  CloseHandle(snapshot);
  if (!foundSelf) return Fail("process snapshot: own process not listed");
  return parentIsServices;
}

Result<std::unique_ptr<ServiceManager>> ConnectServiceManager() {
  const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return lastError();
  return std::make_unique<WindowsServiceManager>(manager);
}

const ServiceTexts& ServiceManagerTexts() {
  static const ServiceTexts texts{
      .serviceName = "DravonikAgent",
      .serviceKind = "Windows Service",
      .program = "dravonik-agent.exe",
      .managerHint = "are you running as Administrator?",
      .statusRightsHint = "(Run as Administrator for detailed status)",
      .managerTool = "Or use Windows Services (services.msc)",
      .startupNote =
          "  When installed as a service, the agent runs at system startup\n"
          "  and can capture the login screen (Session 0 support).",
  };
  return texts;
}

Result<> RunServiceDispatcher(const std::string& name, const ServiceHandler& handler) {
  DispatchedService channel;
  dispatchedName = Widen(name);
  dispatchedHandler = &handler;
  dispatchedChannel = &channel;
  SERVICE_TABLE_ENTRYW table[] = {{dispatchedName.data(), serviceMain}, {nullptr, nullptr}};
  const BOOL dispatched = StartServiceCtrlDispatcherW(table);
  const auto failure = dispatched ? Result<>() : lastError();
  dispatchedHandler = nullptr;
  dispatchedChannel = nullptr;
  return failure;
}

bool AskYesNo(const std::string& title, const std::string& text) {
  return MessageBoxW(nullptr, Widen(text).c_str(), Widen(title).c_str(), MB_YESNO | MB_ICONQUESTION) == IDYES;
}

}  // namespace dravonik::platform

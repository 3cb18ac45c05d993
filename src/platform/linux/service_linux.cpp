// The agent's service on Linux is a systemd user unit: written into the user's unit folder, enabled for the user's
// manager (default.target) and controlled with `systemctl --user`. The unit runs the agent as a notify service, which
// reports itself ready and stopping over the manager's notification socket, and stops it with SIGTERM.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "platform/process.h"
#include "platform/service.h"
#include "platform/stop_request.h"

namespace dravonik::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMarker = "DRAVONIK_SERVICE_UNIT";  // set by the unit to its own name

std::string unitName(const std::string& name) { return name + ".service"; }

// The user's own unit folder, where systemd looks first: $XDG_CONFIG_HOME/systemd/user, else ~/.config/systemd/user.
fs::path userUnitFolder() {
  if (auto config = GetEnv("XDG_CONFIG_HOME"); !config.empty()) return fs::path(config) / "systemd" / "user";
  return fs::path(GetEnv("HOME")) / ".config" / "systemd" / "user";
}

// `systemctl --user ARGUMENTS...`; its output, or an error naming the command when it fails.
Result<std::string> systemctl(const std::vector<std::string>& arguments) {
  std::vector<std::string> all{"--user"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  auto done = RunCommand("systemctl", all);
  std::string command = "systemctl --user";
  for (const auto& argument : arguments) command += " " + argument;
  if (!done) return Wrap(done.error(), command);
  if (done->exitCode != 0) return Failf("{}: exit status {}", command, done->exitCode);
  return std::move(done->output);
}

// The properties of `systemctl show` ("Name=value" lines).
std::string property(const std::string& shown, const std::string& name) {
  std::istringstream lines(shown);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(name + "=")) return line.substr(name.size() + 1);
  }
  return "";
}

// systemd takes a program path only when it holds no quote, apostrophe, backslash or control character; any other
// path is handed to env(1), as an argument, which may hold anything.
constexpr const char* kEnv = "/usr/bin/env";

bool safeProgram(const std::string& path) {
  return std::none_of(path.begin(), path.end(),
                      [](unsigned char c) { return c < 0x20 || c == 0x7f || c == '\\' || c == '"' || c == '\''; });
}

// One double-quoted word of ExecStart=, with systemd's escapes for backslash and quote and its specifier sign doubled;
// an argument word (not the program) also has its variable sign doubled.
std::string execWord(const std::string& text, bool argument) {
  std::string word = "\"";
  for (const char c : text) {
    if (c == '\\' || c == '"') word += '\\';
    if (c == '%' || (argument && c == '$')) word += c;
    word += c;
  }
  return word + "\"";
}

std::string execLine(const std::string& path) {
  if (safeProgram(path)) return execWord(path, false);
  return std::string(kEnv) + " " + execWord(path, true);
}

// The words of an ExecStart= value written by execLine, unescaped.
std::vector<std::string> execWords(const std::string& value) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && value[i] == ' ') ++i;
    if (i >= value.size()) break;
    std::string word;
    if (value[i] != '"') {
      const size_t end = value.find(' ', i);
      word = value.substr(i, end == std::string::npos ? std::string::npos : end - i);
      i = end == std::string::npos ? value.size() : end;
    } else {
      for (++i; i < value.size() && value[i] != '"'; ++i) {
        const char c = value[i];
        if (c == '\\' && i + 1 < value.size()) {
          word += value[++i];
        } else if ((c == '%' || c == '$') && i + 1 < value.size() && value[i + 1] == c) {
          word += c;
          ++i;
        } else {
          word += c;
        }
      }
      ++i;
    }
    words.push_back(word);
  }
  return words;
}

// The program that an ExecStart= value written by execLine runs.
std::string execPath(const std::string& value) {
  const auto words = execWords(value);
  if (words.size() >= 2 && words[0] == kEnv) return words[1];
  return words.empty() ? std::string() : words[0];
}

Result<> writeFile(const fs::path& path, const std::string& text) {
  std::error_code failure;
  fs::create_directories(path.parent_path(), failure);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  file.close();
  if (!file) return Failf("write {}: {}", path.string(), std::strerror(errno));
  return {};
}

Result<std::string> readFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return Failf("read {}: {}", path.string(), std::strerror(errno));
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// "5s", "1min 30s", "100ms" as whole seconds.
int seconds(const std::string& span) {
  int total = 0;
  std::istringstream parts(span);
  for (std::string part; parts >> part;) {
    int value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (error != std::errc()) continue;
    const std::string unit(end, static_cast<size_t>(part.data() + part.size() - end));
    if (unit == "s" || unit.empty()) total += value;
    if (unit == "min") total += value * 60;
    if (unit == "h") total += value * 3600;
    if (unit == "d") total += value * 86400;
  }
  return total;
}

class UserUnit final : public Service {
 public:
  UserUnit(std::string unit, fs::path file) : unit_(std::move(unit)), file_(std::move(file)) {}

  Result<std::string> CommandLine() override {
    auto text = readFile(file_);
    if (!text) return std::unexpected(text.error());
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("ExecStart=")) return execPath(line.substr(10));
    }
    return Failf("{} has no ExecStart", file_.string());
  }

  Result<ServiceStatus> Status() override {
    auto shown = systemctl({"show", "--property=ActiveState", "--property=MainPID", unit_});
    if (!shown) return std::unexpected(shown.error());
    const std::string active = property(*shown, "ActiveState");
    ServiceStatus status;
    if (active == "active" || active == "reloading") {
      status.state = static_cast<int>(ServiceState::Running);
    } else if (active == "activating") {
      status.state = static_cast<int>(ServiceState::StartPending);
    } else if (active == "deactivating") {
      status.state = static_cast<int>(ServiceState::StopPending);
    } else if (active == "inactive" || active == "failed") {
      status.state = static_cast<int>(ServiceState::Stopped);
    }
    const std::string pid = property(*shown, "MainPID");
    std::from_chars(pid.data(), pid.data() + pid.size(), status.processId);
    return status;
  }

  Result<> Start() override { return done(systemctl({"start", "--no-block", unit_})); }
  Result<> Stop() override { return done(systemctl({"stop", "--no-block", unit_})); }

  Result<> Delete() override {
    // Only a unit of the user's own folder is the agent's to remove.
    if (file_.parent_path() != userUnitFolder()) return Failf("{} is not in the user's unit folder", file_.string());
    (void)systemctl({"disable", unit_});
    std::error_code failure;
    fs::remove_all(fs::path(file_.string() + ".d"), failure);
    if (!fs::remove(file_, failure) && failure) return Failf("remove {}: {}", file_.string(), failure.message());
    return done(systemctl({"daemon-reload"}));
  }

  Result<> SetRecovery(const ServiceRecovery& recovery) override {
    if (recovery.restartDelaysSeconds.empty()) return Fail("no restart delay");
    // systemd restarts after one fixed delay: the first, with no limit on the number of restarts (the service
    // manager of Windows repeats the last action likewise).
    const std::string dropIn =
        fmt::format("[Unit]\nStartLimitIntervalSec=0\n\n[Service]\nRestart=on-failure\nRestartSec={}\n",
                    recovery.restartDelaysSeconds.front());
    if (auto written = writeFile(fs::path(file_.string() + ".d") / "recovery.conf", dropIn); !written) return written;
    return done(systemctl({"daemon-reload"}));
  }

  Result<ServiceRecovery> Recovery() override {
    auto shown = systemctl({"show", "--property=Restart", "--property=RestartUSec", unit_});
    if (!shown) return std::unexpected(shown.error());
    ServiceRecovery recovery;
    if (property(*shown, "Restart") == "on-failure")
      recovery.restartDelaysSeconds.push_back(seconds(property(*shown, "RestartUSec")));
    return recovery;
  }

 private:
  static Result<> done(const Result<std::string>& outcome) {
    if (!outcome) return std::unexpected(outcome.error());
    return {};
  }

  std::string unit_;
  fs::path file_;
};

class UserManager final : public ServiceManager {
 public:
  Result<std::unique_ptr<Service>> Open(const std::string& name) override {
    const std::string unit = unitName(name);
    auto shown = systemctl({"show", "--property=LoadState", "--property=FragmentPath", unit});
    if (!shown) return std::unexpected(shown.error());
    const std::string file = property(*shown, "FragmentPath");
    if (property(*shown, "LoadState") != "loaded" || file.empty()) return Failf("unit {} not found", unit);
    return std::make_unique<UserUnit>(unit, file);
  }

  Result<std::unique_ptr<Service>> Create(const ServiceDefinition& definition) override {
    for (const char c : definition.executable) {
      if (static_cast<unsigned char>(c) < 0x20) return Fail("the executable's path holds a control character");
    }
    const std::string unit = unitName(definition.name);
    const fs::path file = userUnitFolder() / unit;
    if (fs::exists(file)) return Failf("{} already exists", file.string());
    const std::string text = fmt::format(
        "# {}\n"
        "[Unit]\n"
        "Description={}\n"
        "\n"
        "[Service]\n"
        "Type=notify\n"
        "NotifyAccess=main\n"
        "Environment={}={}\n"
        "ExecStart={}\n"
        "TimeoutStopSec=30\n"
        "# A start that fails (no usable sign-in) ends with 1: that is not retried.\n"
        "RestartPreventExitStatus=1\n"
        "\n"
        "[Install]\n"
        "WantedBy=default.target\n",
        definition.description, definition.displayName, kMarker, unit, execLine(definition.executable));
    if (auto written = writeFile(file, text); !written) return std::unexpected(written.error());
    auto created = std::make_unique<UserUnit>(unit, file);
    auto enabled = systemctl({"daemon-reload"});
    if (enabled) enabled = systemctl({"enable", unit});
    if (!enabled) {
      (void)created->Delete();
      return std::unexpected(enabled.error());
    }
    return created;
  }
};

// A state line for the manager's notification socket ($NOTIFY_SOCKET; "@" names an abstract socket).
void notify(const std::string& state) {
  const std::string socketName = GetEnv("NOTIFY_SOCKET");
  if (socketName.empty() || socketName.size() >= sizeof(sockaddr_un::sun_path)) return;
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketName.data(), socketName.size());
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketName.size());
  (void)sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address), length);
  close(fd);
}

// SIGTERM from the manager (or Ctrl+C) is the stop request; reports go to the notification socket.
class NotifyChannel final : public ServiceChannel {
 public:
  ServiceRequest NextRequest() override {
    WaitForStopRequest();
    ServiceRequest request;
    request.kind = ServiceRequest::Kind::Stop;
    request.code = 1;
    return request;
  }

  void Report(const ServiceReport& report) override {
    current_ = report;
    if (report.state == ServiceState::Running) notify("READY=1\nSTATUS=running");
    if (report.state == ServiceState::StopPending) notify("STOPPING=1\nSTATUS=stopping");
  }

  ServiceReport Current() override { return current_; }

 private:
  ServiceReport current_;
};

}  // namespace

// The unit's main process: started by the user's manager (its parent is systemd) with the unit's marker.
Result<bool> StartedAsService() {
  if (GetEnv(kMarker) != unitName(ServiceManagerTexts().serviceName)) return false;
  std::ifstream parent("/proc/" + std::to_string(getppid()) + "/comm");
  if (!parent) return Failf("read the parent process's name: {}", std::strerror(errno));
  std::string name;
  std::getline(parent, name);
  return name == "systemd";
}

Result<std::unique_ptr<ServiceManager>> ConnectServiceManager() {
  if (auto reached = systemctl({"show", "--property=Version"}); !reached) return std::unexpected(reached.error());
  return std::make_unique<UserManager>();
}

const ServiceTexts& ServiceManagerTexts() {
  static const ServiceTexts texts{
      .serviceName = "dravonik-agent",
      .serviceKind = "systemd user service",
      .program = "dravonik-agent",
      .managerHint = "is the user's systemd manager running?",
      .statusRightsHint = "(The user's systemd manager is not reachable)",
      .managerTool = "Or use systemctl --user (dravonik-agent.service)",
      .startupNote =
          "  When installed as a service, the agent runs whenever the user's\n"
          "  systemd manager runs (systemctl --user, dravonik-agent.service).",
  };
  return texts;
}

Result<> RunServiceDispatcher(const std::string&, const ServiceHandler& handler) {
  CatchStopRequests();
  NotifyChannel channel;
  const ServiceExit exit = handler(channel);
  if (exit.serviceSpecific || exit.code != 0) {
    notify(fmt::format("STATUS=stopped with exit code {}", exit.code));
    return Failf("exit code {}", exit.code);
  }
  return {};
}

// No window here: the question goes to the terminal, and anything but a yes (also no terminal) is a no.
bool AskYesNo(const std::string&, const std::string& text) {
  std::fputs((text + " [y/N] ").c_str(), stdout);
  std::fflush(stdout);
  char answer[16] = {};
  if (std::fgets(answer, sizeof answer, stdin) == nullptr) return false;
  return answer[0] == 'y' || answer[0] == 'Y';
}

}  // namespace dravonik::platform

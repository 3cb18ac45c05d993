#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/service.h"

namespace dravonik {

// One-shot management of the agent's system service; each prints its progress on standard output.
Result<> installService();
Result<> uninstallService();
Result<> startService();
Result<> stopService();
void showServiceStatus();

// For the management window: whether the service is registered, and whether it runs.
bool isServiceInstalled();
bool isServiceRunning();

// Runs the process as the service; returns when the service has stopped.
void runService();

// The service's handler: starts the agent, reports it running, and stops it on the stop or shut-down request.
platform::ServiceExit executeService(platform::ServiceChannel& channel);

// What the management commands work with: the executable's path, the service manager, the user's answer to the
// upgrade question, a pause, and where progress is printed. The running process's own by default; tests give theirs.
struct ServiceCommandContext {
  std::function<Result<std::string>()> executable;
  std::function<Result<std::unique_ptr<platform::ServiceManager>>()> connect;
  std::function<bool(const std::string& title, const std::string& text)> ask;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<void(std::string_view)> print;
};
ServiceCommandContext currentServiceContext();

Result<> installService(const ServiceCommandContext& context);
Result<> uninstallService(const ServiceCommandContext& context);
Result<> startService(const ServiceCommandContext& context);
Result<> stopService(const ServiceCommandContext& context);
void showServiceStatus(const ServiceCommandContext& context);

// The text that status prints for a state number.
std::string serviceStateText(int state);

}  // namespace dravonik

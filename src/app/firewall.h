#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/process.h"

namespace dravonik {

inline constexpr const char* kFirewallRuleName = "Dravonik Agent";

// Runs a program with its arguments and waits for it (platform::RunCommand, or a test's stand-in).
using CommandRunner =
    std::function<Result<platform::CommandOutcome>(const std::string&, const std::vector<std::string>&)>;

// What the firewall steps work with: the executable's path, whether the process is elevated, and how commands run.
struct FirewallContext {
  Result<std::string> executable;
  bool admin = false;
  CommandRunner run;
};

// The running process's context.
FirewallContext currentFirewallContext();

// True when an allow rule of the agent's name exists for this executable's exact path (letter case ignored).
bool isFirewallRuleExists();
bool isFirewallRuleExists(const FirewallContext& context);

// Makes sure the inbound and outbound allow rules exist for this executable, replacing the agent's rules of an older
// path; every outcome is logged, none returned. Elevated the rules are set with netsh directly, otherwise through one
// elevated PowerShell (the elevation prompt). Where the platform's firewall needs no rule it only says so.
void setupFirewallRules();
void setupFirewallRules(const FirewallContext& context);

// The netsh arguments of the steps: delete the agent's rules, add one rule for `direction` ("in" or "out").
std::vector<std::string> firewallDeleteArguments();
std::vector<std::string> firewallAddArguments(const std::string& direction, const std::string& executable);

// The -Command text of the non-elevated way: an outer PowerShell that starts an elevated one, which runs the delete and
// both adds for `executable`.
std::string elevatedFirewallCommand(const std::string& executable);

}  // namespace dravonik

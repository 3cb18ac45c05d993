/*
 * Checks whether the firewall already has a rule for this executable and, if not, sets one inbound
 * and one outbound rule under a shared name. setupFirewallRules asks isFirewallRuleExists first,
 * then runs netsh itself when elevated or hands the commands to an elevated PowerShell. Both ways
 * take their arguments from the same two builder functions, so they ask for identical rules.
 * Commands go through the FirewallContext's run, which lets a caller replace the real system.
 */
#include "app/firewall.h"

#include <algorithm>
#include <string_view>

#include "app/elevation.h"
#include "base/log.h"
#include "platform/firewall.h"
#include "platform/process.h"

namespace dravonik {
namespace {

std::string lowerAscii(std::string text) {
  // Only A to Z change; other bytes, such as those of UTF-8 letters beyond ASCII, pass through
  // untouched.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return text;
}

// Inside a PowerShell single-quoted string an apostrophe is written twice.
std::string singleQuoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    // The text it's becomes 'it''s'.
    if (c == '\'') quoted += '\'';
    quoted += c;
  }
  return quoted + "'";
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) {
    if (!text.empty()) text += ' ';
    text += word;
  }
  return text;
}

// Plain words stand as they are in a PowerShell command; anything else (blanks, apostrophes, brackets, letters
// beyond ASCII) is given as a quoted string.
bool plainWord(const std::string& word) {
  return std::all_of(word.begin(), word.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("=_.:\\/-").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// A netsh command as a PowerShell statement.
std::string netshStatement(const std::vector<std::string>& arguments) {
  std::vector<std::string> words{"netsh"};
  // dir=in stays bare, while name=Dravonik Agent has a blank and becomes 'name=Dravonik Agent',
  // which reaches netsh as one argument.
  for (const auto& argument : arguments) words.push_back(plainWord(argument) ? argument : singleQuoted(argument));
  return joined(words);
}

// A finished command that ended with another code than 0 has failed too.
Result<std::string> runChecked(const FirewallContext& context, const std::string& program,
                               const std::vector<std::string>& arguments) {
  auto done = context.run(program, arguments);
  if (!done) return std::unexpected(done.error());
  if (done->exitCode != 0) return Failf("exit status {}", done->exitCode);
  return std::move(done->output);
}

}  // namespace

FirewallContext currentFirewallContext() {
  return FirewallContext{platform::ExecutablePath(), isAdmin(), platform::RunCommand};
}

std::vector<std::string> firewallDeleteArguments() {
  // Rules are matched by name alone, so one delete removes the inbound and the outbound rule,
  // whatever program path they hold.
  return {"advfirewall", "firewall", "delete", "rule", std::string("name=") + kFirewallRuleName};
}

std::vector<std::string> firewallAddArguments(const std::string& direction, const std::string& executable) {
  return {"advfirewall",
          "firewall",
          "add",
          "rule",
          std::string("name=") + kFirewallRuleName,
          "dir=" + direction,
          "action=allow",
          "program=" + executable,
          "enable=yes",
          "profile=any"};
}

std::string elevatedFirewallCommand(const std::string& executable) {
  // The semicolons let the adds run even when the delete finds nothing, and 2>$null drops what it
  // writes to the error stream. Quotes nest here: the apostrophes netshStatement puts around a
  // word are doubled by the outer singleQuoted, and the first PowerShell turns them back into
  // single ones.
  const std::string inner = netshStatement(firewallDeleteArguments()) + " 2>$null; " +
                            netshStatement(firewallAddArguments("in", executable)) + "; " +
                            netshStatement(firewallAddArguments("out", executable));
  // Start-Process joins its argument list with blanks and adds no quotes: the command text goes as one double-quoted
  // argument, so that the elevated PowerShell gets it back exactly (blanks included). It holds no double quote, as no
  // Windows path can.
  return "Start-Process powershell -Verb RunAs -Wait -ArgumentList '-Command', " + singleQuoted("\"" + inner + "\"");
}

bool isFirewallRuleExists() { return isFirewallRuleExists(currentFirewallContext()); }

bool isFirewallRuleExists(const FirewallContext& context) {
  if (!context.executable) return false;
  // verbose is needed because netsh lists a rule's program path only then.
  auto shown =
      runChecked(context, "netsh",
                 {"advfirewall", "firewall", "show", "rule", std::string("name=") + kFirewallRuleName, "verbose"});
  // A failed command counts as a missing rule, which includes netsh's non-zero exit when nothing
  // matches; the caller then sets the rules again.
  if (!shown) return false;
  if (shown->find("No rules match") != std::string::npos) return false;
  // A rule left from another folder has the right name but not this path, so it does not count.
  return lowerAscii(*shown).find(lowerAscii(*context.executable)) != std::string::npos;
}

void setupFirewallRules() {
  if (!platform::FirewallNeedsProgramRules()) {
    log::Print("🔥 Ingen firewall regler nødvendige på denne platform");
    return;
  }
  setupFirewallRules(currentFirewallContext());
}

void setupFirewallRules(const FirewallContext& context) {
  if (!context.executable) {
    log::Printf("⚠️ Kunne ikke finde exe sti til firewall: {}", context.executable.error());
    return;
  }
  const std::string& executable = *context.executable;
  log::Printf("🔥 Tjekker firewall regler for: {}", executable);
  if (isFirewallRuleExists(context)) {
    log::Print("✅ Firewall regel findes allerede for denne exe");
    return;
  }
  log::Print("🔥 Firewall regel mangler eller forældet - tilføjer nye regler...");

  // The old rules go first because netsh adds a rule beside one of the same name instead of
  // replacing it. The two adds are independent: if the inbound one fails, the outbound one is
  // still tried.
  if (context.admin) {
    log::Print("🔥 Opsætter Windows Firewall regler...");
    (void)context.run("netsh", firewallDeleteArguments());  // there may be nothing to delete
    if (auto added = runChecked(context, "netsh", firewallAddArguments("in", executable)); !added)
      log::Printf("⚠️ Kunne ikke tilføje indgående firewall regel: {}", added.error());
    else
      log::Print("✅ Indgående firewall regel tilføjet");
    if (auto added = runChecked(context, "netsh", firewallAddArguments("out", executable)); !added)
      log::Printf("⚠️ Kunne ikke tilføje udgående firewall regel: {}", added.error());
    else
      log::Print("✅ Udgående firewall regel tilføjet");
    return;
  }

  log::Print("⚠️ Kører ikke som admin - kan ikke tilføje firewall regler");
  // -Wait in the command keeps the outer PowerShell running until the elevated one ends, so the
  // outcome is logged only after that.
  if (auto elevated = runChecked(context, "powershell", {"-Command", elevatedFirewallCommand(executable)}); !elevated)
    log::Printf("⚠️ Kunne ikke opsætte firewall (UAC afvist?): {}", elevated.error());
  else
    log::Print("✅ Firewall regler tilføjet via UAC");
}

}  // namespace dravonik

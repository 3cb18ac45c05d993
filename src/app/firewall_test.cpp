/*
 * Tests the firewall setup without running a real command: a scripted runner records each call and
 * gives the answer, and the log is read back from a temporary file. The setup tests pass that
 * runner in a FirewallContext with a path and an elevation flag, then compare the recorded calls,
 * the log lines or both. The quoting of the elevated PowerShell text is checked directly on the
 * string.
 */
#include "app/firewall.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/log.h"

namespace dravonik {
namespace {

// Records the commands and answers them from a script: netsh's "show" with `shown`, every command with its code.
struct ScriptedCommands {
  std::string shown;
  int showCode = 0;
  int addCode = 0;
  int powershellCode = 0;
  std::vector<std::vector<std::string>> calls;

  // The returned runner captures this, so the object must outlive it and stay in place. Each call
  // is stored as the program followed by its arguments, which lets a test compare a whole command
  // line as one vector.
  CommandRunner runner() {
    return [this](const std::string& program, const std::vector<std::string>& arguments) {
      std::vector<std::string> call{program};
      call.insert(call.end(), arguments.begin(), arguments.end());
      calls.push_back(call);
      // PowerShell is told apart by its program name. For netsh the verb is the third argument, as
      // in advfirewall firewall show, so index 2 is read after a size check.
      if (program == "powershell")
        return Result<platform::CommandOutcome>(platform::CommandOutcome{powershellCode, ""});
      if (arguments.size() > 2 && arguments[2] == "show")
        return Result<platform::CommandOutcome>(platform::CommandOutcome{showCode, shown});
      if (arguments.size() > 2 && arguments[2] == "add")
        return Result<platform::CommandOutcome>(platform::CommandOutcome{addCode, ""});
      return Result<platform::CommandOutcome>(platform::CommandOutcome{1, ""});  // delete: nothing to delete
    };
  }
};

// The log lines a call writes, without their time stamps.
std::vector<std::string> logged(const std::function<void()>& call) {
  std::FILE* file = std::tmpfile();
  // With no console stream the lines go to the temporary file alone. Microsecond precision fixes
  // the width of the stamp that is cut off below.
  log::SetDestinations(nullptr, file, log::Precision::Microseconds);
  call();
  // The logger must let go of the file before it is closed, or later lines would go to a closed
  // stream.
  log::ResetDestinations();
  std::rewind(file);
  std::vector<std::string> lines;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, file) != nullptr) {
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    // The stamp takes 27 characters: 10 for the date, 8 for the time, 7 for the dot and six
    // digits, and two spaces. A line no longer than that is kept whole.
    lines.push_back(line.size() > 27 ? line.substr(27) : line);  // "2025/12/19 14:03:05.123456 "
  }
  std::fclose(file);
  return lines;
}

const std::vector<std::string> kShow{"netsh", "advfirewall",         "firewall", "show",
                                     "rule",  "name=Dravonik Agent", "verbose"};

std::vector<std::string> add(const std::string& direction, const std::string& path) {
  return {
      "netsh",        "advfirewall",     "firewall",   "add",        "rule", "name=Dravonik Agent", "dir=" + direction,
      "action=allow", "program=" + path, "enable=yes", "profile=any"};
}

TEST(Firewall, ExistingRuleForThisPathInAnyLetterCaseChangesNothing) {
  ScriptedCommands commands;
  commands.shown = "Rule Name: Dravonik Agent\r\nProgram: c:\\program files\\dravonik\\DRAVONIK-AGENT.EXE\r\n";
  const FirewallContext context{std::string("C:\\Program Files\\Dravonik\\dravonik-agent.exe"), true,
                                commands.runner()};
  EXPECT_TRUE(isFirewallRuleExists(context));
  // The direct check has already recorded a query; clearing it lets the next comparison show that
  // the setup itself runs one query and nothing else.
  commands.calls.clear();
  const auto lines = logged([&] { setupFirewallRules(context); });
  EXPECT_EQ(commands.calls, (std::vector<std::vector<std::string>>{kShow}));
  EXPECT_EQ(lines,
            (std::vector<std::string>{"🔥 Tjekker firewall regler for: C:\\Program Files\\Dravonik\\dravonik-agent.exe",
                                      "✅ Firewall regel findes allerede for denne exe"}));
}

// Another path, no match with exit code 1 and no match with exit code 0 all lead to the same
// replacement. The script answers the delete with 1, so the expected adds also show that a failed
// delete does not stop the setup.
TEST(Firewall, ElevatedReplacesTheRulesOfAnotherPath) {
  const std::string path = "C:\\Users\\O'Brien\\Æblegård\\dravonik-agent.exe";
  for (const auto& [shown, code] :
       std::vector<std::pair<std::string, int>>{{"Program: C:\\Old\\dravonik-agent.exe\r\n", 0},
                                                {"No rules match the specified criteria.\r\n", 1},
                                                {"No rules match the specified criteria.\r\n", 0}}) {
    ScriptedCommands commands;
    commands.shown = shown;
    commands.showCode = code;
    const FirewallContext context{path, true, commands.runner()};
    const auto lines = logged([&] { setupFirewallRules(context); });
    EXPECT_EQ(commands.calls, (std::vector<std::vector<std::string>>{
                                  kShow,
                                  {"netsh", "advfirewall", "firewall", "delete", "rule", "name=Dravonik Agent"},
                                  add("in", path),
                                  add("out", path)}));
    EXPECT_EQ(lines,
              (std::vector<std::string>{"🔥 Tjekker firewall regler for: " + path,
                                        "🔥 Firewall regel mangler eller forældet - tilføjer nye regler...",
                                        "🔥 Opsætter Windows Firewall regler...", "✅ Indgående firewall regel tilføjet",
                                        "✅ Udgående firewall regel tilføjet"}));
  }
}

TEST(Firewall, ElevatedAddFailuresAreLoggedAndNothingStops) {
  ScriptedCommands commands;
  commands.shown = "No rules match the specified criteria.\r\n";
  commands.addCode = 1;
  const auto lines = logged([&] { setupFirewallRules({std::string("C:\\a.exe"), true, commands.runner()}); });
  EXPECT_EQ(lines.at(3), "⚠️ Kunne ikke tilføje indgående firewall regel: exit status 1");
  EXPECT_EQ(lines.at(4), "⚠️ Kunne ikke tilføje udgående firewall regel: exit status 1");
}

TEST(Firewall, NotElevatedRunsAllThreeInOneElevatedPowerShell) {
  const std::string path = "C:\\Users\\O'Brien's  Æble\\dravonik-agent.exe";
  for (const int code : {0, 1}) {
    ScriptedCommands commands;
    commands.shown = "No rules match the specified criteria.\r\n";
    commands.powershellCode = code;
    const auto lines = logged([&] { setupFirewallRules({path, false, commands.runner()}); });
    // Ends the test if a call is missing, since the next line indexes the second one. The first is
    // the query; the delete and both adds travel in the single PowerShell call.
    ASSERT_EQ(commands.calls.size(), 2u);
    EXPECT_EQ(commands.calls[1], (std::vector<std::string>{"powershell", "-Command", elevatedFirewallCommand(path)}));
    EXPECT_EQ(lines.at(2), "⚠️ Kører ikke som admin - kan ikke tilføje firewall regler");
    EXPECT_EQ(lines.at(3), code == 0 ? "✅ Firewall regler tilføjet via UAC"
                                     : "⚠️ Kunne ikke opsætte firewall (UAC afvist?): exit status 1");
  }
}

// The PowerShell text, both levels of quoting: the inner command's apostrophes (the path's doubled once) are doubled
// again in the outer single-quoted string, and the inner command stands in double quotes as one argument.
TEST(Firewall, ElevatedCommandQuotesThePathForBothLevels) {
  // Each apostrophe in the path ends up as four: one becomes two in the inner string, and both are
  // doubled for the outer one. The inner string's own delimiters are doubled once, so they show as
  // two.
  EXPECT_EQ(elevatedFirewallCommand("C:\\Users\\O'Brien's  Æble\\dravonik-agent.exe"),
            "Start-Process powershell -Verb RunAs -Wait -ArgumentList '-Command', '\""
            "netsh advfirewall firewall delete rule ''name=Dravonik Agent'' 2>$null; "
            "netsh advfirewall firewall add rule ''name=Dravonik Agent'' dir=in action=allow "
            "''program=C:\\Users\\O''''Brien''''s  Æble\\dravonik-agent.exe'' enable=yes profile=any; "
            "netsh advfirewall firewall add rule ''name=Dravonik Agent'' dir=out action=allow "
            "''program=C:\\Users\\O''''Brien''''s  Æble\\dravonik-agent.exe'' enable=yes profile=any\"'");
  // Brackets and other signs that PowerShell reads in a bare word are quoted as well.
  EXPECT_NE(elevatedFirewallCommand("C:\\Tools(x86)\\a.exe").find("''program=C:\\Tools(x86)\\a.exe''"),
            std::string::npos);
}

TEST(Firewall, UnknownExecutableIsLoggedOnly) {
  ScriptedCommands commands;
  // The context claims elevation, so the missing path alone keeps the setup from running a
  // command. Not even the query is made.
  const FirewallContext context{std::unexpected(Error("no path")), true, commands.runner()};
  EXPECT_FALSE(isFirewallRuleExists(context));
  EXPECT_EQ(logged([&] { setupFirewallRules(context); }),
            (std::vector<std::string>{"⚠️ Kunne ikke finde exe sti til firewall: no path"}));
  EXPECT_TRUE(commands.calls.empty());
}

}  // namespace
}  // namespace dravonik

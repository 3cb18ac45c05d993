/*
 * Drives the install, uninstall, start, stop and status commands against an in-memory service
 * manager and compares the exact text and errors they give. A test sets up `manager`, and `answer`
 * where a question is expected, then runs a command with context() and reads what it left in the
 * fixture. The recorded text, questions and pauses add up through a test, so later steps clear
 * `printed` before comparing again. TearDown finally checks that the commands closed their
 * handles.
 */
#include "app/service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/fakes/fake_service_manager.h"

namespace dravonik {
namespace {

using platform::ServiceState;

// The management commands against a fake service manager, with the printed text, the question asked and the pauses
// taken kept.
class ServiceCommands : public ::testing::Test {
 protected:
  // The callbacks capture the fixture, not copies of its fields, so a failure or answer set after
  // this call still takes effect. The context must not outlive the test.
  ServiceCommandContext context() {
    return ServiceCommandContext{
        .executable = [this]() -> Result<std::string> { return executable; },
        .connect = [this]() -> Result<std::unique_ptr<platform::ServiceManager>> {
          // Empty text means the connection succeeds; a refused one is not counted in
          // `connections`.
          if (!manager.connectFailure.empty()) return Fail(manager.connectFailure);
          ++manager.connections;
          // The command owns and destroys this object, while the state it works on stays in the
          // fixture for the test to read.
          return std::make_unique<fakes::FakeServiceManager>(manager);
        },
        .ask =
            [this](const std::string& title, const std::string& text) {
              questions.push_back(title + " | " + text);
              return answer;
            },
        .sleep = [this](std::chrono::milliseconds pause) { pauses.push_back(pause); },
        .print = [this](std::string_view text) { printed += text; },
    };
  }

  // Puts a registration in place without going through installService, so `manager.created` stays
  // unset and can show whether a command created a service. Failures set earlier are left as they
  // are.
  void registered(const std::string& commandLine, ServiceState state, uint32_t pid = 0) {
    manager.registered = true;
    manager.commandLine = commandLine;
    manager.status = {static_cast<int>(state), pid};
  }

  void TearDown() override { EXPECT_EQ(manager.openHandles, 0) << "a handle was left open"; }

  const platform::ServiceTexts& texts = platform::ServiceManagerTexts();
  std::string executable = "C:\\Program Files\\Dravonik\\dravonik-agent.exe";
  fakes::FakeServiceManagerState manager;
  bool answer = false;
  std::vector<std::string> questions;
  std::vector<std::chrono::milliseconds> pauses;
  std::string printed;
};

TEST_F(ServiceCommands, InstallRegistersTheServiceWithItsRecovery) {
  ASSERT_TRUE(installService(context()));
  ASSERT_TRUE(manager.created);
  EXPECT_EQ(manager.created->name, texts.serviceName);
  EXPECT_EQ(manager.created->displayName, "Dravonik Agent");
  EXPECT_EQ(manager.created->description, "Provides dravonik access with login screen support");
  EXPECT_EQ(manager.created->executable, executable);
  EXPECT_EQ(manager.recovery, (platform::ServiceRecovery{{5, 10, 30}, 86400}));
  EXPECT_TRUE(questions.empty());
  EXPECT_EQ(printed, "✅ Service installed successfully!\n\n   Service Name: " + texts.serviceName +
                         "\n   Display Name: Dravonik Agent\n   Executable:   " + executable +
                         "\n   Start Type:   Automatic\n\nTo start the service, run:\n   " + texts.program +
                         " -start\n\n" + texts.managerTool + "\n");
}

TEST_F(ServiceCommands, InstallWithoutRightsNamesThem) {
  manager.connectFailure = "Access is denied";
  using Command = Result<> (*)(const ServiceCommandContext&);
  // Install and uninstall share this wording with the rights hint in it; startService below leaves
  // the hint out.
  for (const Command command : std::vector<Command>{installService, uninstallService}) {
    const auto done = command(context());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(),
              "failed to connect to service manager (" + texts.managerHint + "): Access is denied");
  }
#ifdef _WIN32
  EXPECT_EQ(texts.managerHint, "are you running as Administrator?");
#endif
  showServiceStatus(context());
  // `printed` was not cleared, so this also proves that the two failed commands printed nothing.
  EXPECT_EQ(printed, "Service: " + texts.serviceName + "\n" + texts.statusRightsHint + "\n");
  EXPECT_EQ(startService(context()).error().text(), "failed to connect to service manager: Access is denied");
}

TEST_F(ServiceCommands, InstallFromTheRegisteredPathRefusesWithoutAsking) {
  // Registered with quotes (the path has blanks), or a registration that cannot be read: no upgrade either way.
  for (const bool unreadable : {false, true}) {
    registered("\"" + executable + "\"", ServiceState::Running);
    // The first pass compares the quoted command line with the bare path and has to find them
    // equal; the second gets no path to compare.
    manager.queryConfigFailure = unreadable ? "Access is denied" : "";
    const auto done = installService(context());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), "service " + texts.serviceName + " already exists - use -uninstall first");
  }
  EXPECT_TRUE(questions.empty());
  EXPECT_FALSE(manager.created);
}

TEST_F(ServiceCommands, InstallOverAnotherPathAsksToUpgrade) {
  registered("C:\\Other Program\\other.exe", ServiceState::Running, 42);
  const std::string question =
      "⚠️  Service already exists with different executable:\n"
      "   Current: C:\\Other Program\\other.exe\n   New:     " +
      executable + "\n\n";

  answer = false;
  const auto declined = installService(context());
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error().text(), "service upgrade cancelled");
  EXPECT_EQ(questions, (std::vector<std::string>{"Dravonik Agent | Do you want to upgrade to the new version?"}));
  EXPECT_EQ(printed, question);
  // Declining must leave the old service registered and running, so no stop request may have been
  // sent.
  EXPECT_TRUE(manager.registered);
  EXPECT_EQ(manager.stopRequests, 0);

  answer = true;
  printed.clear();
  ASSERT_TRUE(installService(context()));
  // Checks the order: the old service is stopped and removed before the new one is reported
  // installed. The summary after these lines is left to the first install test.
  EXPECT_TRUE(printed.starts_with(question +
                                  "🔄 Upgrading service...\nStopping service...\n"
                                  "✅ Service uninstalled successfully!\n✅ Service installed successfully!\n"))
      << printed;
  // One pause over both runs: the declined one takes none, the upgrade of the running service
  // takes one. It is recorded, not slept.
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(2)}));
  EXPECT_EQ(manager.commandLine, executable);
}

TEST_F(ServiceCommands, InstallReportsCreateAndUninstallFailuresOfAnUpgrade) {
  registered("C:\\old.exe", ServiceState::Stopped);
  answer = true;
  manager.deleteFailure = "The specified service has been marked for deletion";
  EXPECT_EQ(installService(context()).error().text(),
            "failed to uninstall old service: failed to delete service: The specified service has been marked for "
            "deletion");
  // Drops the registration and the delete failure together, so the next install meets an unused
  // name and gets as far as creating the service.
  manager = {};
  manager.createFailure = "The specified service has been marked for deletion";
  EXPECT_EQ(installService(context()).error().text(),
            "failed to create service: The specified service has been marked for deletion");
}

TEST_F(ServiceCommands, RecoveryFailureIsOnlyAWarning) {
  manager.recoveryFailure = "Invalid level";
  // The command still succeeds, with the warning printed ahead of the success text.
  ASSERT_TRUE(installService(context()));
  EXPECT_TRUE(
      printed.starts_with("⚠️  Warning: Could not set recovery actions: Invalid level\n✅ Service installed"))
      << printed;
}

TEST_F(ServiceCommands, UninstallStopsARunningServiceEvenWhenTheStopIsRefused) {
  registered(executable, ServiceState::Running, 7);
  // The refusal must not end the command: it warns, takes its pause and goes on to delete the
  // service.
  manager.stopFailure = "The service cannot accept control messages at this time";
  ASSERT_TRUE(uninstallService(context()));
  EXPECT_EQ(printed,
            "Stopping service...\n⚠️  Warning: Could not stop service: The service cannot accept control messages "
            "at this time\n✅ Service uninstalled successfully!\n");
  EXPECT_EQ(pauses.size(), 1u);
  EXPECT_FALSE(manager.registered);

  printed.clear();
  const auto missing = uninstallService(context());
  EXPECT_EQ(missing.error().text(), "service " + texts.serviceName +
                                        " not found: The specified service does not exist as an installed service");
}

TEST_F(ServiceCommands, StartAndStop) {
  // The steps of this test build on each other: the service is first not registered, then stopped,
  // started, and finally running with failures switched on and off.
  EXPECT_EQ(startService(context()).error().text(),
            "service " + texts.serviceName +
                " not found (install it first with -install): The specified service does not exist as an installed "
                "service");
  registered(executable, ServiceState::Stopped);
  ASSERT_TRUE(stopService(context()));
  EXPECT_EQ(printed, "Service is already stopped.\n");
  EXPECT_EQ(manager.stopRequests, 0);

  printed.clear();
  ASSERT_TRUE(startService(context()));
  EXPECT_EQ(printed, "✅ Service started successfully!\n\nCheck status with: " + texts.program +
                         " -status\nView logs in: agent.log\n");

  // A service that does not answer the stop request.
  manager.status.state = static_cast<int>(ServiceState::Running);
  manager.stopFailure = "The service did not respond to the start or control request in a timely fashion";
  EXPECT_EQ(stopService(context()).error().text(),
            "failed to stop service: The service did not respond to the start or control request in a timely fashion");
  manager.stopFailure.clear();
  printed.clear();
  ASSERT_TRUE(stopService(context()));
  EXPECT_EQ(printed, "✅ Service stopped successfully!\n");
  manager.statusFailure = "Access is denied";
  // The state is queried before a stop is requested, so this failure comes first whatever state
  // the service is in.
  EXPECT_EQ(stopService(context()).error().text(), "failed to query service: Access is denied");
}

TEST_F(ServiceCommands, StatusPrintsEveryState) {
  showServiceStatus(context());
  EXPECT_EQ(printed, "Service: " + texts.serviceName + "\nStatus:  NOT INSTALLED\n\nInstall with: " + texts.program +
                         " -install\n");
  // 8 and 0 lie outside the named states and must fall back to UNKNOWN instead of failing.
  const std::vector<std::pair<int, std::string>> states{{1, "STOPPED"},   {2, "STARTING..."},   {3, "STOPPING..."},
                                                        {4, "RUNNING ✅"}, {5, "CONTINUING..."}, {6, "PAUSING..."},
                                                        {7, "PAUSED"},    {8, "UNKNOWN"},       {0, "UNKNOWN"}};
  for (const auto& [state, text] : states) {
    // State 1 is paired with process id 0 and the rest with 4242, which shows that the PID line is
    // printed even when the id is 0.
    registered(executable, static_cast<ServiceState>(state), state == 1 ? 0 : 4242);
    printed.clear();
    showServiceStatus(context());
    EXPECT_EQ(printed, "Service: " + texts.serviceName + "\nStatus:  " + text +
                           "\nPID:     " + (state == 1 ? "0" : "4242") + "\n");
  }
  manager.statusFailure = "Access is denied";
  printed.clear();
  showServiceStatus(context());
  // When the query fails, the error replaces the whole report, the service name line included.
  EXPECT_EQ(printed, "❌ Cannot query service: Access is denied\n");
}

}  // namespace
}  // namespace dravonik

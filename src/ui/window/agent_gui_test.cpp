/*
 * Drives AgentGUI without a real window: a FakeWindowToolkit records labels, buttons, dialogs and
 * progress, while a World plays the credentials, backend, service, agent and updater. A window
 * test sets up the World, hands its services() to the gui, calls Start() and then Press(), and
 * compares the toolkit's events and the World's fields. The callbacks change the same fields the
 * gui reads back, so the buttons after an action show whether it refreshed. Tests whose actions
 * open a progress dialog first wait in RunUntil for the expected number of events. The button
 * table and the dark theme are checked directly, without a gui.
 */
#include "ui/window/agent_gui.h"

#include <gtest/gtest.h>

#include <atomic>

#include "tests/fakes/fake_window_toolkit.h"
#include "ui/window/theme.h"

namespace dravonik::ui {
namespace {

using fakes::FakeWindowToolkit;

// The world outside the window: stored credentials, backend, service and agent, with a failure text per call.
struct World {
  // The defaults describe a signed-out user with no service. Tests override them with designated
  // initialisers, so World must stay an aggregate and the initialisers must follow the declaration
  // order: .newerTag comes after .downloadFailure.
  bool loggedIn = false;
  std::string email = "demo@example.com";
  bool installed = false;
  bool running = false;
  bool elevationNeeded = false;
  std::string installFailure, startFailure, stopFailure, uninstallFailure, clearFailure, agentFailure, configFailure,
      loginError;
  std::string loginMessage;  // a refused sign-in's message
  // The counters let a test prove that something did not happen, such as a declined uninstall that
  // leaves uninstallCalls at 0.
  int loginCalls = 0, runningQueries = 0, stopCalls = 0, uninstallCalls = 0, agentStarts = 0, agentStops = 0,
      elevations = 0;
  // Pauses are recorded instead of waited for, so their length can be checked without slowing the
  // test.
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<std::string> order;  // service calls in order

  // The updater's answers: a factory failure, the check's tag (none: up to date) or failure, and the download.
  std::string updaterFailure, checkFailure, downloadFailure, installUpdateFailure;
  std::optional<std::string> newerTag;
  int installs = 0;

  // An empty text means success, so a World with no failure set lets its scripted calls succeed;
  // any other text becomes the error the window is expected to deal with.
  static Result<> outcome(const std::string& failure) {
    if (failure.empty()) return {};
    return Fail(failure);
  }

  // The callbacks capture this, so the World must stay at its address and outlive the gui that
  // uses them. The tests therefore declare it before the gui, which is then destroyed first.
  WindowServices services() {
    return {
        .isLoggedIn = [this] { return loggedIn; },
        .loadCredentials = [this] -> Result<auth::Credentials> { return auth::Credentials{.Email = email}; },
        .clearCredentials =
            [this] {
              // A failed clear keeps the user signed in, so a refresh afterwards must still show
              // the signed-in buttons.
              if (clearFailure.empty()) loggedIn = false;
              return outcome(clearFailure);
            },
        .loadConfig = [this] -> Result<config::Config> {
          if (!configFailure.empty()) return Fail(configFailure);
          return config::Config{.SupabaseURL = "http://127.0.0.1:1", .SupabaseAnonKey = "key"};
        },
        .login = [this](const std::string&, const std::string&, const std::string& address,
                        const std::string&) -> Result<auth::AuthResult> {
          // Counted before an outcome is chosen, so failed sign-ins count too; zero means the
          // window stopped earlier, at the input check or the configuration.
          ++loginCalls;
          // A failed request is an error Result, whereas a refused sign-in is a Result with a
          // value whose Success is false. The window words the two differently, and loginError
          // wins if both are set.
          if (!loginError.empty()) return Fail(loginError);
          if (!loginMessage.empty()) return auth::AuthResult{.Success = false, .Message = loginMessage};
          loggedIn = true;
          // loadCredentials returns this address from now on, which is how the user label comes to
          // show the account just signed in.
          email = address;
          return auth::AuthResult{.Success = true, .Email = address};
        },
        .isServiceInstalled = [this] { return installed; },
        .isServiceRunning =
            [this] {
              // Counted to show whether the window asks at all; a count of 1 after Start() means
              // that label and buttons rest on a single answer.
              ++runningQueries;
              return running;
            },
        .installService =
            [this] {
              // The call is logged before its result is known, so failed attempts appear in the
              // order as well.
              order.push_back("install");
              // Installing does not set running, because the start is a separate call; an install
              // followed by a failed start ends as a stopped service.
              if (installFailure.empty()) installed = true;
              return outcome(installFailure);
            },
        .startService =
            [this] {
              order.push_back("start");
              if (startFailure.empty()) running = true;
              return outcome(startFailure);
            },
        .stopService =
            [this] {
              order.push_back("stop");
              ++stopCalls;
              // A failed stop leaves the service running, which lets a test see how the window
              // carries on from there.
              if (stopFailure.empty()) running = false;
              return outcome(stopFailure);
            },
        .uninstallService =
            [this] {
              order.push_back("uninstall");
              ++uninstallCalls;
              // Removal clears running as well, so even a service whose stop failed ends up absent
              // and not running.
              if (uninstallFailure.empty()) installed = running = false;
              return outcome(uninstallFailure);
            },
        .needsElevation = [this] { return elevationNeeded; },
        .runAsAdmin =
            [this] {
              // There is no failure text for this call: the restart is counted and reported as
              // successful, and no process is started.
              ++elevations;
              return Result<>{};
            },
        .setupFirewall = [] {},
        .startAgent =
            [this](const auth::Credentials&) {
              ++agentStarts;
              return outcome(agentFailure);
            },
        .stopAgent = [this] { ++agentStops; },
        .newUpdater = [this](std::string_view) -> Result<std::unique_ptr<updater::Updater>> {
          // Fails before an updater exists, unlike checkFailure, which is the answer of an updater
          // that was made.
          if (!updaterFailure.empty()) return Fail(updaterFailure);
          // ScriptedUpdater is declared further down; this compiles because member function bodies
          // see the complete class.
          return std::make_unique<ScriptedUpdater>(*this);
        },
        .sleep = [this](std::chrono::milliseconds pause) { sleeps.push_back(pause); },
    };
  }

  class ScriptedUpdater final : public updater::Updater {
   public:
    // Keeps a reference and not a copy, so that installs is counted in the test's own World.
    explicit ScriptedUpdater(World& world) : world_(world) {}
    Result<std::optional<std::string>> CheckForUpdate() override {
      if (!world_.checkFailure.empty()) return Fail(world_.checkFailure);
      return world_.newerTag;
    }
    Result<> DownloadUpdate(const updater::ProgressCallback& onProgress) override {
      // With a total of 200 the two reports stand for 50/200 = 0.25 and 200/200 = 1.0. They are
      // sent even when the download then fails.
      onProgress({.received = 50, .total = 200});
      onProgress({.received = 200, .total = 200});
      return outcome(world_.downloadFailure);
    }
    Result<> InstallUpdate() override {
      // Counts attempts whatever their outcome, so 0 after a failed download proves that the
      // install step was not reached.
      ++world_.installs;
      return outcome(world_.installUpdateFailure);
    }

   private:
    World& world_;
  };
};

// Flattens the rows to text, so that one comparison covers order, separators and importance. A
// separator becomes "-", a High row labelled X becomes "X (high)", a Danger row "X (danger)", and
// other rows keep the bare label.
std::vector<std::string> labelsOf(const std::vector<ButtonRow>& rows) {
  std::vector<std::string> labels;
  for (const ButtonRow& row : rows) {
    if (row.separator) {
      labels.push_back("-");
    } else {
      labels.push_back(row.label + (row.importance == Importance::High     ? " (high)"
                                    : row.importance == Importance::Danger ? " (danger)"
                                                                           : ""));
    }
  }
  return labels;
}

TEST(WindowButtons, EachStateHasItsButtonsInOrderWithTheirImportance) {
  // The tail shared by the three signed-in service states. SignedOut and RunOnce spell out their
  // own rows below, because they offer neither the update check nor the sign-out.
  const std::vector<std::string> common = {"-", "🔄  Tjek opdateringer", "🚪  Log ud / Skift konto", "-", "❌  Afslut"};
  // The first rows are taken by value, so the tail is appended to the lambda's own copy and common
  // stays unchanged for the next case.
  const auto with = [&](std::vector<std::string> first) {
    first.insert(first.end(), common.begin(), common.end());
    return first;
  };
  const struct {
    WindowState state;
    std::vector<std::string> labels;
  } cases[] = {
      {WindowState::SignedOut, {"🔑  Log ind (high)", "-", "❌  Afslut"}},
      {WindowState::ServiceAbsent, with({"📦  Installer som Service (high)", "▶️  Kør én gang (denne session)"})},
      {WindowState::ServiceRunning, with({"⏹️  Stop Service", "🗑️  Afinstaller Service"})},
      {WindowState::ServiceStopped, with({"▶️  Start Service (high)", "🗑️  Afinstaller Service"})},
      {WindowState::RunOnce, {"⏹️  Stop Agent (danger)", "❌  Afslut"}},
  };
  // The state's number is printed on a mismatch, because the cases carry no name.
  for (const auto& c : cases) EXPECT_EQ(labelsOf(ButtonsFor(c.state)), c.labels) << static_cast<int>(c.state);
}

TEST(WindowButtons, EachButtonCallsItsAction) {
  // Searches by the bare label, without the importance suffix that labelsOf adds.
  const auto actionOf = [](WindowState state, const std::string& label) {
    for (const ButtonRow& row : ButtonsFor(state))
      if (row.label == label) return row.action;
    // ADD_FAILURE records the missing label and carries on, since the fatal macros cannot be used
    // in a lambda that returns a value. The Quit below only completes the function: the test fails
    // even where Quit is the expected action.
    ADD_FAILURE() << label;
    return Action::Quit;
  };
  EXPECT_EQ(actionOf(WindowState::SignedOut, "🔑  Log ind"), Action::Login);
  EXPECT_EQ(actionOf(WindowState::ServiceAbsent, "📦  Installer som Service"), Action::Install);
  EXPECT_EQ(actionOf(WindowState::ServiceAbsent, "▶️  Kør én gang (denne session)"), Action::RunOnce);
  EXPECT_EQ(actionOf(WindowState::ServiceRunning, "⏹️  Stop Service"), Action::StopService);
  EXPECT_EQ(actionOf(WindowState::ServiceRunning, "🗑️  Afinstaller Service"), Action::Uninstall);
  EXPECT_EQ(actionOf(WindowState::ServiceStopped, "▶️  Start Service"), Action::StartService);
  EXPECT_EQ(actionOf(WindowState::ServiceStopped, "🔄  Tjek opdateringer"), Action::CheckUpdates);
  EXPECT_EQ(actionOf(WindowState::ServiceStopped, "🚪  Log ud / Skift konto"), Action::Logout);
  EXPECT_EQ(actionOf(WindowState::RunOnce, "⏹️  Stop Agent"), Action::StopAgent);
  EXPECT_EQ(actionOf(WindowState::RunOnce, "❌  Afslut"), Action::Quit);
}

TEST(Window, OpensWithTheLabelsAndButtonsOfTheStoredState) {
  // The second row has a running service but no user: being signed out decides the buttons, while
  // the service label still reports the service.
  const struct {
    bool loggedIn, installed, running;
    std::string user, service;
    WindowState state;
  } cases[] = {
      {false, false, false, "Ikke logget ind", "Service: ❌ Ikke installeret", WindowState::SignedOut},
      {false, true, true, "Ikke logget ind", "Service: ✅ Kører", WindowState::SignedOut},
      {true, false, false, "Logget ind som: demo@example.com", "Service: ❌ Ikke installeret",
       WindowState::ServiceAbsent},
      {true, true, false, "Logget ind som: demo@example.com", "Service: ⏸️ Stoppet", WindowState::ServiceStopped},
      {true, true, true, "Logget ind som: demo@example.com", "Service: ✅ Kører", WindowState::ServiceRunning},
  };
  for (const auto& c : cases) {
    World world{.loggedIn = c.loggedIn, .installed = c.installed, .running = c.running};
    FakeWindowToolkit toolkit;
    AgentGUI gui(toolkit, world.services());
    gui.Start();
    EXPECT_EQ(toolkit.labels[Label::User], c.user);
    EXPECT_EQ(toolkit.labels[Label::Service], c.service);
    // Opening the window sets no status text; the first one comes with starting the agent.
    EXPECT_FALSE(toolkit.labels.contains(Label::Status));
    EXPECT_EQ(toolkit.buttons, ButtonsFor(c.state));
    // A service that is not installed is not asked whether it runs.
    EXPECT_EQ(world.runningQueries, c.installed ? 1 : 0);
  }
}

TEST(Window, SignInShowsProgressThenRefreshesAndWelcomes) {
  World world;
  FakeWindowToolkit toolkit;
  toolkit.loginInput = LoginInput{"new@example.com", "secret"};
  AgentGUI gui(toolkit, world.services());
  gui.Start();
  gui.Press(Action::Login);
  // Waits for the last of the four expected events. ASSERT ends the test if they do not arrive, as
  // the checks below would otherwise look at an unfinished sign-in.
  ASSERT_TRUE(toolkit.RunUntil([&] { return toolkit.events.size() == 4; }));
  EXPECT_EQ(toolkit.events,
            (std::vector<std::string>{"login", "progress: Logger ind...", "progress closed",
                                      "information: Login lykkedes: ✅ Velkommen, new@example.com!\n\nDu kan nu bruge "
                                      "Kør én gang eller installere som Windows service."}));
  EXPECT_EQ(toolkit.labels[Label::User], "Logget ind som: new@example.com");
  // The World has no service installed, so a fresh sign-in leads to the ServiceAbsent buttons.
  EXPECT_EQ(toolkit.buttons, ButtonsFor(WindowState::ServiceAbsent));
  // A successful sign-in asks for exactly one pause of 100 ms.
  EXPECT_EQ(world.sleeps, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(100)}));
}

TEST(Window, SignInFailuresCloseTheProgressAndShowTheirText) {
  // The rows follow the sign-in step by step: input check, configuration, request, refusal.
  // loginCalls shows how far it got, 0 for the first three rows and 1 for the last two. A failed
  // configuration or request gets a prefix before its text, while the backend's refusal message is
  // shown as it is.
  const struct {
    std::string email, password, configFailure, loginError, loginMessage;
    std::vector<std::string> events;
    int loginCalls;
  } cases[] = {
      {"a@b.c", "", "", "", "", {"login", "error: Indtast email og adgangskode"}, 0},
      {"", "pw", "", "", "", {"login", "error: Indtast email og adgangskode"}, 0},
      {"a@b.c",
       "pw",
       "no url",
       "",
       "",
       {"login", "progress: Logger ind...", "progress closed", "error: Kunne ikke indlæse konfiguration: no url"},
       0},
      {"a@b.c",
       "pw",
       "",
       "request failed: refused",
       "",
       {"login", "progress: Logger ind...", "progress closed", "error: Login fejlede: request failed: refused"},
       1},
      {"a@b.c",
       "wrong",
       "",
       "",
       "Forkert email eller adgangskode",
       {"login", "progress: Logger ind...", "progress closed", "error: Forkert email eller adgangskode"},
       1},
  };
  for (const auto& c : cases) {
    World world{.configFailure = c.configFailure, .loginError = c.loginError, .loginMessage = c.loginMessage};
    FakeWindowToolkit toolkit;
    toolkit.loginInput = LoginInput{c.email, c.password};
    AgentGUI gui(toolkit, world.services());
    gui.Start();
    gui.Press(Action::Login);
    // The count comes from the row, because the input check ends after two events and the later
    // failures after four.
    ASSERT_TRUE(toolkit.RunUntil([&] { return toolkit.events.size() == c.events.size(); }));
    EXPECT_EQ(toolkit.events, c.events);
    EXPECT_EQ(world.loginCalls, c.loginCalls);
    EXPECT_EQ(toolkit.buttons, ButtonsFor(WindowState::SignedOut));
  }
}

// Leaving loginInput unset stands for closing the dialog: the dialog itself is recorded, and
// neither progress nor an error may follow.
TEST(Window, DismissedSignInDoesNothing) {
  World world;
  FakeWindowToolkit toolkit;
  AgentGUI gui(toolkit, world.services());
  gui.Start();
  gui.Press(Action::Login);
  EXPECT_EQ(toolkit.events, std::vector<std::string>{"login"});
}

TEST(Window, ServiceActionsShowProgressAndOutcomeAndRefresh) {
  // Each row gives the World before the press and the state whose buttons must show afterwards. In
  // "installed, start fails" the install has already taken effect, so the window must move from
  // ServiceAbsent to ServiceStopped despite the error; this row shows that a failure refreshes the
  // buttons too.
  const struct {
    const char* name;
    World world;
    Action action;
    std::vector<std::string> events;
    WindowState after;
  } cases[] = {
      {"install",
       {.loggedIn = true},
       Action::Install,
       {"progress: Installerer service...", "progress closed",
        "information: Installation færdig: ✅ Service installeret og startet!\n\nDravonik Agent kører nu.\n\n• Starter "
        "automatisk med Windows\n• Virker på login skærm\n• Kør denne app for at administrere servicen"},
       WindowState::ServiceRunning},
      {"install fails",
       {.loggedIn = true, .installFailure = "access denied"},
       Action::Install,
       {"progress: Installerer service...", "progress closed", "error: Kunne ikke installere: access denied"},
       WindowState::ServiceAbsent},
      {"installed, start fails",
       {.loggedIn = true, .startFailure = "timeout"},
       Action::Install,
       {"progress: Installerer service...", "progress closed", "error: Installeret men kunne ikke starte: timeout"},
       WindowState::ServiceStopped},
      {"start",
       {.loggedIn = true, .installed = true},
       Action::StartService,
       {"progress: Starter service...", "progress closed",
        "information: Service startet: ✅ Service startet!\n\nDravonik Agent kører nu og er klar til forbindelser."},
       WindowState::ServiceRunning},
      {"start fails",
       {.loggedIn = true, .installed = true, .startFailure = "disabled"},
       Action::StartService,
       {"progress: Starter service...", "progress closed", "error: Kunne ikke starte: disabled"},
       WindowState::ServiceStopped},
      {"stop",
       {.loggedIn = true, .installed = true, .running = true},
       Action::StopService,
       {"progress: Stopper service...", "progress closed",
        "information: Service stoppet: ✅ Service stoppet.\n\nFjernforbindelser er ikke mulige før servicen startes "
        "igen."},
       WindowState::ServiceStopped},
      {"stop fails",
       {.loggedIn = true, .installed = true, .running = true, .stopFailure = "busy"},
       Action::StopService,
       {"progress: Stopper service...", "progress closed", "error: Kunne ikke stoppe: busy"},
       WindowState::ServiceRunning},
      {"uninstall",
       {.loggedIn = true, .installed = true},
       Action::Uninstall,
       {"confirm: Afinstaller Service", "progress: Afinstallerer...", "progress closed",
        "information: Afinstallation færdig: ✅ Service afinstalleret.\n\nDravonik Agent kører ikke længere som "
        "service."},
       WindowState::ServiceAbsent},
      {"uninstall fails",
       {.loggedIn = true, .installed = true, .uninstallFailure = "marked for deletion"},
       Action::Uninstall,
       {"confirm: Afinstaller Service", "progress: Afinstallerer...", "progress closed",
        "error: Kunne ikke afinstallere: marked for deletion"},
       WindowState::ServiceStopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is const and the callbacks write to their World, so each row runs on a copy, made
    // before services() captures its address.
    World world = c.world;
    FakeWindowToolkit toolkit;
    AgentGUI gui(toolkit, world.services());
    gui.Start();
    // The uninstall rows queue no confirmAnswers; the fake then answers yes, which takes them past
    // the question.
    gui.Press(c.action);
    ASSERT_TRUE(toolkit.RunUntil([&] { return toolkit.events.size() == c.events.size(); }));
    EXPECT_EQ(toolkit.events, c.events);
    EXPECT_EQ(toolkit.buttons, ButtonsFor(c.after));
    // The failing rows need this as well: an error must not leave the progress dialog open behind
    // it.
    EXPECT_FALSE(toolkit.progressOpen);
  }
}

TEST(Window, UninstallingARunningServiceStopsItWaitsAndRemovesIt) {
  // The stop is made to fail, so running is still true when the uninstall comes; the removal must
  // go ahead all the same.
  World world{.loggedIn = true, .installed = true, .running = true, .stopFailure = "ignored"};
  FakeWindowToolkit toolkit;
  AgentGUI gui(toolkit, world.services());
  gui.Start();
  gui.Press(Action::Uninstall);
  ASSERT_TRUE(toolkit.RunUntil([&] { return toolkit.events.size() == 4; }));
  // The failed stop is listed too, which proves that it was attempted before the removal.
  EXPECT_EQ(world.order, (std::vector<std::string>{"stop", "uninstall"}));
  // The one second compares equal to 1000 ms, the unit in which the World keeps its pauses.
  EXPECT_EQ(world.sleeps, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1)}));
  EXPECT_EQ(toolkit.buttons, ButtonsFor(WindowState::ServiceAbsent));
}

TEST(Window, AnsweringNoLeavesTheServiceAlone) {
  World world{.loggedIn = true, .installed = true};
  FakeWindowToolkit toolkit;
  toolkit.confirmAnswers = {false};
  AgentGUI gui(toolkit, world.services());
  gui.Start();
  gui.Press(Action::Uninstall);
  // The question is the last event, with no progress after it, so there is nothing to wait for
  // before comparing.
  EXPECT_EQ(toolkit.events, std::vector<std::string>{"confirm: Afinstaller Service"});
  EXPECT_EQ(world.uninstallCalls, 0);
}

TEST(Window, WithoutAdministratorRightsInstallAndUninstallOfferTheRestart) {
  // Yes asks for the elevated restart once and quits this window; no leaves it open with nothing
  // done.
  for (const bool yes : {true, false}) {
    World world{.loggedIn = true, .elevationNeeded = true};
    FakeWindowToolkit toolkit;
    toolkit.confirmAnswers = {yes};
    AgentGUI gui(toolkit, world.services());
    gui.Start();
    gui.Press(Action::Install);
    std::vector<std::string> expected{"confirm: Administrator kræves"};
    if (yes) expected.push_back("quit");
    EXPECT_EQ(toolkit.events, expected);
    EXPECT_EQ(world.elevations, yes ? 1 : 0);
    // Whichever answer is given, the window without the rights must not call the service itself.
    EXPECT_TRUE(world.order.empty());
  }
  // Uninstalling asks two questions in a fixed order: first whether to remove the service, then
  // whether to restart as administrator. Both are answered yes here, as no answers are queued.
  World world{.loggedIn = true, .installed = true, .elevationNeeded = true};
  FakeWindowToolkit toolkit;
  AgentGUI gui(toolkit, world.services());
  gui.Start();
  gui.Press(Action::Uninstall);
  EXPECT_EQ(toolkit.events,
            (std::vector<std::string>{"confirm: Afinstaller Service", "confirm: Administrator kræves", "quit"}));
  EXPECT_EQ(world.uninstallCalls, 0);
}

TEST(Window, RunOnceStartsTheAgentAndStopAgentBringsTheButtonsBack) {
  World world{.loggedIn = true};
  FakeWindowToolkit toolkit;
  AgentGUI gui(toolkit, world.services());
  gui.Start();
  gui.Press(Action::RunOnce);
  EXPECT_EQ(world.agentStarts, 1);
  EXPECT_EQ(toolkit.labels[Label::Status], "🟢 Agent kører");
  EXPECT_EQ(toolkit.labels[Label::Service], "Tilstand: Interaktiv (Kør én gang)");
  EXPECT_EQ(toolkit.buttons, ButtonsFor(WindowState::RunOnce));
  // The events pile up over the whole test, so only the newest one is compared after each press.
  EXPECT_EQ(toolkit.events.back(),
            "information: Agent startet: ✅ Agent kører nu!\n\nDu kan minimere dette vindue.\nKlik 'Stop Agent' for at "
            "stoppe.");

  gui.Press(Action::StopAgent);
  EXPECT_EQ(world.agentStops, 1);
  EXPECT_EQ(toolkit.labels[Label::Status], "🔴 Agent stoppet");
  // Stopping brings back the buttons of the stored state, but the service label keeps speaking of
  // the session's mode and does not return to a "Service:" text.
  EXPECT_EQ(toolkit.labels[Label::Service], "Tilstand: Stoppet");
  EXPECT_EQ(toolkit.buttons, ButtonsFor(WindowState::ServiceAbsent));
  EXPECT_EQ(toolkit.events.back(), "information: Agent stoppet: Agenten er stoppet.");

  // Quitting while it runs stops it first; quitting afterwards stops nothing.
  gui.Press(Action::RunOnce);
  gui.Press(Action::Quit);
  EXPECT_EQ(world.agentStops, 2);
  EXPECT_EQ(toolkit.events.back(), "quit");
  // Closing() can follow a Quit, since the toolkit reports the closing window as well. The agent
  // has already been stopped by then, so the count must stay at 2.
  gui.Closing();
  EXPECT_EQ(world.agentStops, 2);
}

TEST(Window, RunOnceFailuresShowTheirText) {
  World signedOut;
  FakeWindowToolkit toolkit;
  AgentGUI gui(toolkit, signedOut.services());
  gui.Start();
  gui.Press(Action::RunOnce);
  EXPECT_EQ(toolkit.events, std::vector<std::string>{"error: Log ind først før du kører agenten"});
  // The sign-in check must come before startAgent, so a refusal leaves the agent untouched.
  EXPECT_EQ(signedOut.agentStarts, 0);

  World failing{.loggedIn = true, .agentFailure = "failed to register device: offline"};
  // A toolkit and gui of their own keep the events and labels of the two halves apart.
  FakeWindowToolkit other;
  AgentGUI second(other, failing.services());
  second.Start();
  second.Press(Action::RunOnce);
  EXPECT_EQ(other.events,
            std::vector<std::string>{"error: Kunne ikke starte agent: failed to register device: offline"});
  // A failed start must not switch to the RunOnce buttons, which would offer to stop an agent that
  // is not running.
  EXPECT_EQ(other.buttons, ButtonsFor(WindowState::ServiceAbsent));
  EXPECT_FALSE(other.labels.contains(Label::Status));
}

TEST(Window, ClosingTheWindowEndsTheRunningAgent) {
  World world{.loggedIn = true};
  FakeWindowToolkit toolkit;
  AgentGUI gui(toolkit, world.services());
  gui.Start();
  gui.Press(Action::RunOnce);
  // The close box reaches the gui without a Quit, so Closing() has to stop the agent by itself.
  gui.Closing();
  EXPECT_EQ(world.agentStops, 1);
}

TEST(Window, SignOutClearsTheCredentialsAndRefreshes) {
  World world{.loggedIn = true, .installed = true, .running = true};
  FakeWindowToolkit toolkit;
  AgentGUI gui(toolkit, world.services());
  gui.Start();
  gui.Press(Action::Logout);
  EXPECT_EQ(toolkit.events, (std::vector<std::string>{"confirm: Log ud", "information: Succes: ✅ Logget ud!"}));
  EXPECT_EQ(toolkit.labels[Label::User], "Ikke logget ind");
  EXPECT_EQ(toolkit.labels[Label::Service], "Service: ✅ Kører");  // the service is not touched
  // Being signed out outranks the running service, so only the sign-in and quit buttons remain.
  EXPECT_EQ(toolkit.buttons, ButtonsFor(WindowState::SignedOut));
  EXPECT_EQ(world.stopCalls, 0);

  World failing{.loggedIn = true, .clearFailure = "permission denied"};
  FakeWindowToolkit other;
  AgentGUI second(other, failing.services());
  second.Start();
  second.Press(Action::Logout);
  EXPECT_EQ(other.events,
            (std::vector<std::string>{"confirm: Log ud", "error: Kunne ikke logge ud: permission denied"}));
  // The credentials are still there after the failure, so the window stays in the signed-in state
  // without a service.
  EXPECT_EQ(other.buttons, ButtonsFor(WindowState::ServiceAbsent));
}

TEST(Window, UpdateCheckOutcomes) {
  // Shown when no updater can be made: the failure turns into instructions for updating by hand,
  // as information and without a progress dialog. This text and the "up to date" row both contain
  // the version, so they must change together with the one the window shows.
  const std::string manual =
      "information: Tjek opdateringer: Nuværende version: v2.65.0\n\nFor at opdatere:\n1. Download seneste fra GitHub "
      "Releases\n2. Stop servicen (hvis den kører)\n3. Erstat denne exe\n4. Start servicen igen";
  // The installs column shows how far each row gets: it stays 0 unless the check finds a tag, the
  // question is answered yes and the download succeeds.
  const struct {
    const char* name;
    World world;
    std::vector<std::string> events;
    int installs;
  } cases[] = {
      {"no updater", {.updaterFailure = "no release source"}, {manual}, 0},
      {"up to date",
       {},
       {"progress: Tjekker for opdateringer...", "progress closed",
        "information: Tjek opdateringer: ✅ Agent er opdateret\n\nNuværende version: v2.65.0"},
       0},
      {"check fails",
       {.checkFailure = "rate limited"},
       {"progress: Tjekker for opdateringer...", "progress closed", "error: Opdateringstjek fejlede: rate limited"},
       0},
      {"download fails",
       {.downloadFailure = "digest mismatch", .newerTag = "v2.66.0"},
       {"progress: Tjekker for opdateringer...", "progress closed", "confirm: Ny version tilgængelig",
        "progress: Downloader opdatering...", "progress closed", "error: Download fejlede: digest mismatch"},
       0},
      {"installed",
       {.newerTag = "v2.66.0"},
       {"progress: Tjekker for opdateringer...", "progress closed", "confirm: Ny version tilgængelig",
        "progress: Downloader opdatering...", "progress closed",
        "information: Opdatering installeret: 🚀 Opdatering installeret, genstarter...", "quit"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world = c.world;
    // The rows leave loggedIn false, but the update button belongs to the signed-in service
    // states.
    world.loggedIn = true;
    FakeWindowToolkit toolkit;
    AgentGUI gui(toolkit, world.services());
    gui.Start();
    gui.Press(Action::CheckUpdates);
    // The expected number of events differs by row, from one without an updater to seven for a
    // finished update.
    ASSERT_TRUE(toolkit.RunUntil([&] { return toolkit.events.size() == c.events.size(); }));
    EXPECT_EQ(toolkit.events, c.events);
    EXPECT_EQ(world.installs, c.installs);
    if (c.installs > 0) {
      // The scripted 50 of 200 and 200 of 200 must arrive as fractions. Both 0.25 and 1.0 are
      // exact in binary, so comparing with == is reliable.
      EXPECT_EQ(toolkit.progress, (std::vector<double>{0.25, 1.0}));
    }
  }
}

TEST(DarkTheme, OverridesItsColoursForBothVariantsAndLeavesTheRestToTheDefault) {
  for (const ThemeVariant variant : {ThemeVariant::Light, ThemeVariant::Dark}) {
    EXPECT_EQ(darkTheme::Color("primary", variant), (Rgba{99, 102, 241, 255}));
    EXPECT_EQ(darkTheme::Color("button", variant), (Rgba{99, 102, 241, 255}));
    EXPECT_EQ(darkTheme::Color("hover", variant), (Rgba{79, 70, 229, 255}));
    EXPECT_EQ(darkTheme::Color("background", variant), (Rgba{15, 23, 42, 255}));
    // The shadow is the one listed colour that is not opaque, so its alpha has to survive the
    // lookup.
    EXPECT_EQ(darkTheme::Color("shadow", variant), (Rgba{0, 0, 0, 100}));
  }
  // "Primary" differs from the listed "primary" only in case, which shows that names must match
  // exactly.
  for (const char* unlisted : {"error", "success", "focus", "Primary", ""}) {
    EXPECT_EQ(darkTheme::Color(unlisted, ThemeVariant::Dark), std::nullopt) << unlisted;
  }
  EXPECT_EQ(darkTheme::Size("text"), 14);
  EXPECT_EQ(darkTheme::Size("padding"), 8);
  EXPECT_EQ(darkTheme::Size("iconInline"), 24);
  EXPECT_EQ(darkTheme::Size("headingText"), 24);
  // A scroll bar colour is listed but no size, so a name known to one table must not produce an
  // answer from the other.
  EXPECT_EQ(darkTheme::Size("scrollBar"), std::nullopt);
}

}  // namespace
}  // namespace dravonik::ui

/*
 * Turns what is known about the sign-in, the Windows service and the agent in this process into
 * labels and a column of buttons, and carries out the action behind each button. A refresh reads
 * the facts through WindowServices into a few flags, State reduces them to one WindowState, and
 * ButtonsFor maps that to rows. Slow work goes to a single worker thread, which hands its outcome
 * back with Toolkit::Post. The flags are touched only on the UI thread, so they have no lock, and
 * work on the worker gets copies instead.
 */
#include "ui/window/agent_gui.h"

#include "app/version.h"
#include "base/format.h"
#include "base/log.h"
#include "config/build_settings.h"

namespace dravonik::ui {
namespace {

ButtonRow button(std::string label, Action action, Importance importance = Importance::Normal) {
  return {.separator = false, .label = std::move(label), .importance = importance, .action = action};
}

// The other fields keep their defaults, and the default action is Quit, so a toolkit must look at
// `separator` before it uses the action.
ButtonRow separator() { return {.separator = true}; }

// What every signed-in state offers below its service buttons.
void appendCommon(std::vector<ButtonRow>& rows) {
  rows.push_back(separator());
  rows.push_back(button("🔄  Tjek opdateringer", Action::CheckUpdates));
  rows.push_back(button("🚪  Log ud / Skift konto", Action::Logout));
  rows.push_back(separator());
  rows.push_back(button("❌  Afslut", Action::Quit));
}

}  // namespace

// Signed out and run-once return their complete column at once. The three service states fill in
// two buttons, leave the switch and get the five common rows: a running service gives 2 + 5 = 7
// rows.
std::vector<ButtonRow> ButtonsFor(WindowState state) {
  std::vector<ButtonRow> rows;
  switch (state) {
    case WindowState::SignedOut:
      return {button("🔑  Log ind", Action::Login, Importance::High), separator(), button("❌  Afslut", Action::Quit)};
    case WindowState::RunOnce:
      // Neither sign-out nor update is offered while the agent runs in this process; it has to be
      // stopped first.
      return {button("⏹️  Stop Agent", Action::StopAgent, Importance::Danger), button("❌  Afslut", Action::Quit)};
    case WindowState::ServiceAbsent:
      rows = {button("📦  Installer som Service", Action::Install, Importance::High),
              button("▶️  Kør én gang (denne session)", Action::RunOnce)};
      break;
    case WindowState::ServiceRunning:
      rows = {button("⏹️  Stop Service", Action::StopService),
              button("🗑️  Afinstaller Service", Action::Uninstall)};
      break;
    case WindowState::ServiceStopped:
      rows = {button("▶️  Start Service", Action::StartService, Importance::High),
              button("🗑️  Afinstaller Service", Action::Uninstall)};
      break;
  }
  appendCommon(rows);
  return rows;
}

WindowLinks BuildWindowLinks() {
  return {settings::kReleasesURL, settings::kDashboardURL, settings::kEmailPlaceholder};
}

// The toolkit is held by reference and must outlive this object, whose worker may still post to it
// until the destructor has joined.
AgentGUI::AgentGUI(Toolkit& toolkit, WindowServices services) : toolkit_(toolkit), services_(std::move(services)) {}

AgentGUI::~AgentGUI() {
  // The work holds `this`, and destroying a thread that is still joinable would end the process.
  if (worker_.joinable()) worker_.join();
}

// Same order as refreshAll: the labels and buttons are built from the fields that refreshStatus
// fills.
void AgentGUI::Start() {
  refreshStatus();
  updateStatusLabels();
  updateActionButtons();
}

void AgentGUI::background(std::function<void()> work) {
  // Assigning over a joinable thread would end the process, so the former one is joined first,
  // which blocks the UI thread for as long as its work still takes. Called from the worker itself,
  // this would be a thread waiting for its own end, so follow-up work is started from a posted
  // step.
  if (worker_.joinable()) worker_.join();
  worker_ = std::thread(std::move(work));
}

void AgentGUI::refreshStatus() {
  isLoggedIn_ = services_.isLoggedIn();
  if (isLoggedIn_) {
    // If the credentials can't be read, the address from the last successful read stays.
    if (auto credentials = services_.loadCredentials()) userEmail_ = credentials->Email;
  } else {
    userEmail_.clear();
  }
  serviceInstalled_ = services_.isServiceInstalled();
  // The service is asked whether it runs only when it is installed, so serviceRunning_ implies
  // serviceInstalled_. The labels and State rely on that.
  serviceRunning_ = serviceInstalled_ && services_.isServiceRunning();
}

void AgentGUI::updateStatusLabels() {
  toolkit_.SetLabel(Label::User, isLoggedIn_ ? "Logget ind som: " + userEmail_ : "Ikke logget ind");
  std::string service = "Service: ❌ Ikke installeret";
  if (serviceRunning_) {
    service = "Service: ✅ Kører";
  } else if (serviceInstalled_) {
    service = "Service: ⏸️ Stoppet";
  }
  toolkit_.SetLabel(Label::Service, service);
}

// The order of the tests is the precedence. An agent in this process hides everything else: with a
// running service and agentRunning_ set the result is RunOnce, and once the flag is cleared it is
// ServiceRunning, without reading anything again.
WindowState AgentGUI::State() const {
  if (agentRunning_) return WindowState::RunOnce;
  if (!isLoggedIn_) return WindowState::SignedOut;
  if (!serviceInstalled_) return WindowState::ServiceAbsent;
  return serviceRunning_ ? WindowState::ServiceRunning : WindowState::ServiceStopped;
}

void AgentGUI::updateActionButtons() { toolkit_.SetButtons(ButtonsFor(State())); }

void AgentGUI::refreshAll() {
  refreshStatus();
  updateStatusLabels();
  updateActionButtons();
}

void AgentGUI::Press(Action action) {
  switch (action) {
    case Action::Login:
      return showLoginDialog();
    case Action::Install:
      return doInstall();
    case Action::RunOnce:
      return doRunOnce();
    case Action::StopService:
      return doStop();
    case Action::Uninstall:
      return doUninstall();
    case Action::StartService:
      return doStart();
    case Action::CheckUpdates:
      return doCheckUpdates();
    case Action::Logout:
      return doLogout();
    case Action::StopAgent:
      return doStopAgent();
    case Action::Quit:
      return doQuit();
  }
}

void AgentGUI::Closing() {
  // The agent of this process ends with the window, its device marked offline as by its stop button.
  if (agentRunning_) {
    // Cleared before the stop, here and in doQuit, so whichever comes second finds nothing to do
    // and the agent is stopped once.
    agentRunning_ = false;
    services_.stopAgent();
  }
}

void AgentGUI::showLoginDialog() {
  const auto input = toolkit_.AskLogin();
  if (!input) return;
  if (input->email.empty() || input->password.empty()) {
    toolkit_.ShowError("Indtast email og adgangskode");
    return;
  }
  toolkit_.ShowProgress("Logger ind...");
  // Email and password are captured by value, because `input` is gone by the time the worker uses
  // them. Every way out of this work has to post a CloseProgress, or the modal dialog would stay
  // open.
  background([this, email = input->email, password = input->password] {
    log::Printf("🔐 Login attempt for: {}", email);
    auto config = services_.loadConfig();
    if (!config) {
      log::Printf("❌ Failed to load config: {}", config.error());
      toolkit_.Post([this, error = config.error()] {
        toolkit_.CloseProgress();
        toolkit_.ShowError(fmt::format("Kunne ikke indlæse konfiguration: {}", error));
      });
      return;
    }
    log::Printf("📡 Connecting to: {}", config->SupabaseURL);
    auto result = services_.login(config->SupabaseURL, config->SupabaseAnonKey, email, password);
    // The call itself failed, for example without an answer. A refused sign-in is a successful
    // call whose Success is false; its message is shown as it is.
    if (!result) {
      log::Printf("❌ Login error: {}", result.error());
      toolkit_.Post([this, error = result.error()] {
        toolkit_.CloseProgress();
        toolkit_.ShowError(fmt::format("Login fejlede: {}", error));
      });
      return;
    }
    if (!result->Success) {
      log::Printf("❌ Login failed: {}", result->Message);
      toolkit_.Post([this, message = result->Message] {
        toolkit_.CloseProgress();
        toolkit_.ShowError(message);
      });
      return;
    }
    log::Printf("✅ Login successful: {}", result->Email);
    toolkit_.Post([this] {
      toolkit_.CloseProgress();
      // The signed-in state is read again through the services, not taken from the login result,
      // so the window shows what a later start would find.
      refreshStatus();
      log::Printf("📊 After refresh - isLoggedIn: {}, email: {}", isLoggedIn_, userEmail_);
      updateStatusLabels();
      updateActionButtons();
    });
    // The wait is on the worker, so the UI thread stays free to handle the refresh posted above
    // before the modal welcome opens.
    services_.sleep(std::chrono::milliseconds(100));
    toolkit_.Post([this, email = result->Email] {
      toolkit_.ShowInformation(
          "Login lykkedes",
          "✅ Velkommen, " + email + "!\n\n" + "Du kan nu bruge Kør én gang eller installere som Windows service.");
    });
  });
}

// Must run on the UI thread. `errorFormat` is checked only at run time and needs one {} for the
// error; fmt throws if the text asks for more arguments than it gets.
void AgentGUI::finishServiceAction(Result<> result, const std::string& errorFormat, const std::string& title,
                                   const std::string& success) {
  toolkit_.CloseProgress();
  // Refreshed on failure as well, and before the modal message, so the window behind it is already
  // current. A service that was installed but did not start shows as stopped with its start
  // button.
  refreshAll();
  if (!result) {
    toolkit_.ShowError(fmt::format(fmt::runtime(errorFormat), result.error()));
  } else {
    toolkit_.ShowInformation(title, success);
  }
}

void AgentGUI::doInstall() {
  // Without the needed rights nothing is installed in this process, whatever the answer: Yes asks
  // for an elevated start and ends this one, No leaves the window as it was.
  if (services_.needsElevation()) {
    if (toolkit_.Confirm("Administrator kræves",
                         "Installation som service kræver Administrator rettigheder.\n\nGenstart som Administrator?")) {
      (void)services_.runAsAdmin();
      toolkit_.Quit();
    }
    return;
  }
  toolkit_.ShowProgress("Installerer service...");
  background([this] {
    auto installed = services_.installService();
    if (!installed) {
      toolkit_.Post([this, error = installed.error()] {
        toolkit_.CloseProgress();
        toolkit_.ShowError(fmt::format("Kunne ikke installere: {}", error));
      });
      return;
    }
    // Tried only after a successful install. Its failure has a text of its own, since the service
    // is then installed all the same.
    auto started = services_.startService();
    toolkit_.Post([this, started = std::move(started)] {
      finishServiceAction(started, "Installeret men kunne ikke starte: {}", "Installation færdig",
                          "✅ Service installeret og startet!\n\nDravonik Agent kører nu.\n\n"
                          "• Starter automatisk med Windows\n• Virker på login skærm\n"
                          "• Kør denne app for at administrere servicen");
    });
  });
}

void AgentGUI::doStart() {
  toolkit_.ShowProgress("Starter service...");
  background([this] {
    auto started = services_.startService();
    toolkit_.Post([this, started = std::move(started)] {
      finishServiceAction(started, "Kunne ikke starte: {}", "Service startet",
                          "✅ Service startet!\n\nDravonik Agent kører nu og er klar til forbindelser.");
    });
  });
}

void AgentGUI::doStop() {
  toolkit_.ShowProgress("Stopper service...");
  background([this] {
    auto stopped = services_.stopService();
    toolkit_.Post([this, stopped = std::move(stopped)] {
      finishServiceAction(stopped, "Kunne ikke stoppe: {}", "Service stoppet",
                          "✅ Service stoppet.\n\nFjernforbindelser er ikke mulige før servicen startes igen.");
    });
  });
}

void AgentGUI::doUninstall() {
  // Asked before the check for rights, so a user who changes their mind is not bothered with a
  // restart.
  if (!toolkit_.Confirm("Afinstaller Service", "Er du sikker på at du vil afinstallere servicen?")) return;
  if (services_.needsElevation()) {
    if (toolkit_.Confirm("Administrator kræves",
                         "Afinstallation kræver Administrator rettigheder.\n\nGenstart som Administrator?")) {
      (void)services_.runAsAdmin();
      toolkit_.Quit();
    }
    return;
  }
  toolkit_.ShowProgress("Afinstallerer...");
  // The flag is copied on the UI thread, as the worker must not read serviceRunning_ itself.
  background([this, running = serviceRunning_] {
    if (running) {
      (void)services_.stopService();
      // The removal comes a second after the stop request, which gives the service time to end; a
      // service that was not running is removed at once.
      services_.sleep(std::chrono::seconds(1));
    }
    auto removed = services_.uninstallService();
    toolkit_.Post([this, removed = std::move(removed)] {
      finishServiceAction(removed, "Kunne ikke afinstallere: {}", "Afinstallation færdig",
                          "✅ Service afinstalleret.\n\nDravonik Agent kører ikke længere som service.");
    });
  });
}

void AgentGUI::doRunOnce() {
  // Asks anew instead of trusting isLoggedIn_, which may be out of date since the last refresh.
  if (!services_.isLoggedIn()) {
    toolkit_.ShowError("Log ind først før du kører agenten");
    return;
  }
  log::Print("🚀 Starting Run Once mode...");
  services_.setupFirewall();
  auth::Credentials credentials;
  if (auto loaded = services_.loadCredentials()) credentials = *loaded;
  log::Printf("✅ Running as: {}", credentials.Email);
  // The start blocks the window until it returns.
  if (auto started = services_.startAgent(credentials); !started) {
    log::Printf("❌ Failed to start agent: {}", started.error());
    toolkit_.ShowError(fmt::format("Kunne ikke starte agent: {}", started.error()));
    return;
  }
  log::Print("✅ Agent started successfully");
  // Set only after a successful start, so a failed one leaves the state, labels and buttons as
  // they were. It must precede updateActionButtons, which reads it through State.
  agentRunning_ = true;
  toolkit_.SetLabel(Label::Status, "🟢 Agent kører");
  // Written directly: updateStatusLabels would put the state of the Windows service on this line.
  toolkit_.SetLabel(Label::Service, "Tilstand: Interaktiv (Kør én gang)");
  updateActionButtons();
  toolkit_.ShowInformation("Agent startet",
                           "✅ Agent kører nu!\n\nDu kan minimere dette vindue.\nKlik 'Stop Agent' for at stoppe.");
}

void AgentGUI::doStopAgent() {
  log::Print("🛑 Stopping agent...");
  // Must come before updateActionButtons, or State would still say RunOnce and the stop button
  // would stay.
  agentRunning_ = false;
  services_.stopAgent();
  toolkit_.SetLabel(Label::Status, "🔴 Agent stoppet");
  toolkit_.SetLabel(Label::Service, "Tilstand: Stoppet");
  // From the state last read: the service line keeps the run's end.
  updateActionButtons();
  toolkit_.ShowInformation("Agent stoppet", "Agenten er stoppet.");
}

void AgentGUI::doQuit() {
  if (agentRunning_) {
    agentRunning_ = false;
    services_.stopAgent();
  }
  toolkit_.Quit();
}

void AgentGUI::doLogout() {
  if (!toolkit_.Confirm("Log ud", "Er du sikker på at du vil logge ud?")) return;
  auto cleared = services_.clearCredentials();
  // Runs before the outcome is looked at, so even after a failed sign-out the window shows what is
  // really stored.
  refreshAll();
  if (!cleared) {
    toolkit_.ShowError(fmt::format("Kunne ikke logge ud: {}", cleared.error()));
  } else {
    toolkit_.ShowInformation("Succes", "✅ Logget ud!");
  }
}

void AgentGUI::doCheckUpdates() {
  auto made = services_.newUpdater(AgentVersion);
  if (!made) {
    // No release source to ask: the steps of a manual update.
    log::Printf("❌ Kunne ikke initialisere opdatering: {}", made.error());
    toolkit_.ShowInformation("Tjek opdateringer", fmt::format("Nuværende version: {}\n\nFor at opdatere:\n"
                                                              "1. Download seneste fra GitHub Releases\n"
                                                              "2. Stop servicen (hvis den kører)\n"
                                                              "3. Erstat denne exe\n4. Start servicen igen",
                                                              AgentVersion));
    return;
  }
  // Shared, because the closures for the check, the question and the download each hold it in
  // turn, and std::function needs closures that can be copied. The last one to go frees the
  // updater.
  std::shared_ptr<updater::Updater> updater = std::move(*made);
  log::Print("🔍 Tjekker for opdateringer...");
  toolkit_.ShowProgress("Tjekker for opdateringer...");
  background([this, updater] {
    auto available = updater->CheckForUpdate();
    toolkit_.Post([this, updater, available = std::move(available)] {
      toolkit_.CloseProgress();
      // Two layers are taken apart here: no result means the check failed, a result without a
      // value means there is no newer version, and otherwise the value is the tag.
      if (!available) {
        log::Printf("❌ Opdateringstjek fejlede: {}", available.error());
        toolkit_.ShowError(fmt::format("Opdateringstjek fejlede: {}", available.error()));
        return;
      }
      if (!*available) {
        log::Print("✅ Agent er opdateret");
        toolkit_.ShowInformation("Tjek opdateringer",
                                 fmt::format("✅ Agent er opdateret\n\nNuværende version: {}", AgentVersion));
        return;
      }
      const std::string tag = **available;
      log::Printf("🆕 Ny version tilgængelig: {} (nuværende: {})", tag, AgentVersion);
      if (!toolkit_.Confirm("Ny version tilgængelig",
                            fmt::format("🆕 Ny version tilgængelig: {} (nuværende: {})\n\nDownload og installer nu?",
                                        tag, AgentVersion))) {
        return;
      }
      log::Print("📥 Downloader opdatering...");
      toolkit_.ShowProgress("Downloader opdatering...");
      // Started from a posted step, so on the UI thread. The checking worker has nothing left to
      // do after its Post, so the join inside background is short.
      background([this, updater] {
        auto downloaded = updater->DownloadUpdate([this](const updater::DownloadProgress& progress) {
          // Without a known total there is no fraction to show, and the bar stays endless; a total
          // of 0 would divide by zero.
          if (!progress.total || *progress.total == 0) return;
          // Converted before dividing: 50 of 200 bytes gives 0.25, where whole numbers would give
          // 0 until the end.
          const double fraction = static_cast<double>(progress.received) / static_cast<double>(*progress.total);
          // The download is driven from the worker, and the toolkit may be touched only on the UI
          // thread.
          toolkit_.Post([this, fraction] { toolkit_.SetProgress(fraction); });
        });
        if (!downloaded) {
          log::Printf("❌ Download fejlede: {}", downloaded.error());
          toolkit_.Post([this, error = downloaded.error()] {
            toolkit_.CloseProgress();
            toolkit_.ShowError(fmt::format("Download fejlede: {}", error));
          });
          return;
        }
        log::Print("✅ Opdatering downloadet! Installerer...");
        // Still on the worker and under the same progress dialog, which is closed only when the
        // installation has ended too.
        auto installed = updater->InstallUpdate();
        toolkit_.Post([this, installed = std::move(installed)] {
          toolkit_.CloseProgress();
          if (!installed) {
            log::Printf("❌ Installation fejlede: {}", installed.error());
            toolkit_.ShowError(fmt::format("Installation fejlede: {}", installed.error()));
            return;
          }
          log::Print("🚀 Opdatering installeret, genstarter...");
          // Modal, so the application ends only after the user has closed the message; doQuit then
          // also stops an agent running in this process.
          toolkit_.ShowInformation("Opdatering installeret", "🚀 Opdatering installeret, genstarter...");
          doQuit();
        });
      });
    });
  });
}

}  // namespace dravonik::ui

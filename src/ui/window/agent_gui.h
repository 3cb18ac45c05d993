#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth.h"
#include "auth/credentials.h"
#include "base/error.h"
#include "config/config.h"
#include "updater/updater.h"

// The management window, apart from its toolkit: what it shows in which state, what each button does, and how the
// long actions run on a background thread while a progress dialog shows. A Toolkit puts it on the screen (Qt Widgets on
// Linux, the Win32 controls on Windows); tests drive it with a toolkit of their own.
namespace dravonik::ui {

enum class Importance { Normal, High, Danger };

enum class Action {
  Login,
  Install,
  RunOnce,
  StopService,
  Uninstall,
  StartService,
  CheckUpdates,
  Logout,
  StopAgent,
  Quit
};

// One row of the button column: a button, or a separator line between groups.
struct ButtonRow {
  bool separator = false;
  std::string label;
  Importance importance = Importance::Normal;
  Action action = Action::Quit;
  friend bool operator==(const ButtonRow&, const ButtonRow&) = default;
};

enum class WindowState { SignedOut, ServiceAbsent, ServiceRunning, ServiceStopped, RunOnce };

// The button column of a state, top to bottom.
std::vector<ButtonRow> ButtonsFor(WindowState state);

enum class Label { User, Service, Status };

struct LoginInput {
  std::string email;
  std::string password;
};

// The window as a toolkit shows it. Every call comes on the UI thread; the dialogs are modal and the blocking ones
// return when the user has answered.
class Toolkit {
 public:
  virtual ~Toolkit() = default;

  virtual void SetLabel(Label label, const std::string& text) = 0;
  virtual void SetButtons(const std::vector<ButtonRow>& rows) = 0;

  // A modal dialog without buttons: the title over an endless progress bar, until CloseProgress. SetProgress turns
  // the bar into one that shows how far (0 to 1) the work has come.
  virtual void ShowProgress(const std::string& title) = 0;
  virtual void SetProgress(double fraction) = 0;
  virtual void CloseProgress() = 0;

  virtual void ShowError(const std::string& text) = 0;
  virtual void ShowInformation(const std::string& title, const std::string& text) = 0;
  // Yes or no.
  virtual bool Confirm(const std::string& title, const std::string& text) = 0;
  // The sign-in form; none when it was dismissed.
  virtual std::optional<LoginInput> AskLogin() = 0;

  // Runs `f` later on the UI thread, from any thread.
  virtual void Post(std::function<void()> f) = 0;
  // Ends the application's event loop.
  virtual void Quit() = 0;
};

// What the window's actions reach outside it: the stored credentials, the backend, the service commands, the agent
// run in this process and the updater. The process's own by default (see DefaultWindowServices).
struct WindowServices {
  std::function<bool()> isLoggedIn;
  std::function<Result<auth::Credentials>()> loadCredentials;
  std::function<Result<>()> clearCredentials;
  std::function<Result<config::Config>()> loadConfig;
  std::function<Result<auth::AuthResult>(const std::string& url, const std::string& anonKey, const std::string& email,
                                         const std::string& password)>
      login;

  std::function<bool()> isServiceInstalled;
  std::function<bool()> isServiceRunning;
  std::function<Result<>()> installService;
  std::function<Result<>()> startService;
  std::function<Result<>()> stopService;
  std::function<Result<>()> uninstallService;

  // True when installing or removing the service needs a restart with administrator rights first.
  std::function<bool()> needsElevation;
  std::function<Result<>()> runAsAdmin;

  std::function<void()> setupFirewall;
  // Starts the agent in this process with the credentials, and stops it again.
  std::function<Result<>(const auth::Credentials&)> startAgent;
  std::function<void()> stopAgent;

  updater::UpdaterFactory newUpdater = updater::NewUpdater;
  std::function<void(std::chrono::milliseconds)> sleep;
};

class AgentGUI {
 public:
  AgentGUI(Toolkit& toolkit, WindowServices services);
  AgentGUI(const AgentGUI&) = delete;
  AgentGUI& operator=(const AgentGUI&) = delete;
  // Waits for a background action still under way.
  ~AgentGUI();

  // Reads the state and fills the labels and buttons (the window's content is the toolkit's).
  void Start();

  // A button was pressed (on the UI thread).
  void Press(Action action);

  // The window is closing: the agent run in this process ends with it.
  void Closing();

  void refreshStatus();
  void updateStatusLabels();
  void updateActionButtons();

  WindowState State() const;
  bool agentRunning() const { return agentRunning_; }

  // The actions.
  void showLoginDialog();
  void doInstall();
  void doStart();
  void doStop();
  void doUninstall();
  void doRunOnce();
  void doStopAgent();
  void doCheckUpdates();
  void doLogout();
  void doQuit();

 private:
  // Runs `work` on the background thread (after the previous one has ended).
  void background(std::function<void()> work);
  // The end of a service action on the UI thread: progress closed, outcome shown, window refreshed.
  void finishServiceAction(Result<> result, const std::string& errorFormat, const std::string& title,
                           const std::string& success);
  void refreshAll();

  Toolkit& toolkit_;
  WindowServices services_;
  std::thread worker_;

  // UI thread only.
  bool isLoggedIn_ = false;
  std::string userEmail_;
  bool serviceRunning_ = false;
  bool serviceInstalled_ = false;
  bool agentRunning_ = false;
};

// The management window's texts that are settings of the build: the releases page, the web dashboard and the example
// address of the sign-in form.
struct WindowLinks {
  std::string releasesURL;
  std::string dashboardURL;
  std::string emailPlaceholder;
};
WindowLinks BuildWindowLinks();

}  // namespace dravonik::ui

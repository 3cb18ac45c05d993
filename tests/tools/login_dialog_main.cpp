// The sign-in dialog for the end-to-end tests: shows it with the configured backend (SUPABASE_URL,
// SUPABASE_ANON_KEY) and prints its result as one JSON line, {"result": {...}} or {"result": null}.
// Usage: dravonik-login-dialog [--drive] [--data-folder FOLDER]
//   --data-folder  the credentials go to FOLDER/user and FOLDER/machine (APPDATA and ProgramData)
//   --drive        a second thread drives the dialog by commands on stdin, one JSON object a line, and answers each
//                  with one JSON line: {"do":"window"}, {"do":"type","field":"email","text":"..."}, {"do":"click"},
//                  {"do":"box"}, {"do":"ok"}, {"do":"state"}, {"do":"close"} (see login_dialog_driver.h). It ends at
//                  the end of stdin.
//   Without --drive the dialog is left to whoever sees it (or, without a display on Linux, to the terminal).
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "config/config.h"
#include "driven_program.h"
#include "login_dialog_driver.h"
#include "ui/login_dialog.h"

namespace {

namespace driver = dravonik::test::login_dialog;

nlohmann::json run(const nlohmann::json& command) {
  const std::string what = command.value("do", "");
  const double timeout = command.value("timeout", 20.0);
  if (what == "window") return driver::Window(timeout);
  if (what == "type") return driver::Type(command.value("field", ""), command.value("text", ""));
  if (what == "click") return driver::Click();
  if (what == "box") return driver::Box(timeout);
  if (what == "ok") return driver::Ok(timeout);
  if (what == "state") return driver::State();
  if (what == "close") return driver::Close();
  return {{"error", "unknown command: " + what}};
}

}  // namespace

int main(int argc, char** argv) {
  bool driven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--drive") {
      driven = true;
    } else if (argument == "--data-folder" && i + 1 < argc) {
      dravonik::test::UseDataFolder(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: dravonik-login-dialog [--drive] [--data-folder FOLDER]\n");
      return 2;
    }
  }
  const auto config = dravonik::config::Load();
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().text().c_str());
    return 1;
  }
  std::thread driverThread;
  if (driven) {
    dravonik::test::PrepareToolkit();
    driverThread = std::thread([] { dravonik::test::Drive(run); });
  }
  const auto result = dravonik::ui::ShowLoginDialog(config->SupabaseURL, config->SupabaseAnonKey);
  nlohmann::json printed = nullptr;
  if (result) {
    printed = {{"Success", result->Success}, {"UserID", result->UserID},
               {"Email", result->Email},     {"HasAccessToken", !result->AccessToken.empty()},
               {"Message", result->Message}, {"Approved", result->Approved}};
  }
  dravonik::test::Answer({{"result", printed}});
  if (driverThread.joinable()) driverThread.join();
  dravonik::test::FinishToolkit();
  return 0;
}

/*
 * Lets the driving thread reach widgets by queueing calls to the application object and waiting
 * for their results. PrepareToolkit must run before any of these calls, and FinishToolkit after
 * the last.
 */
#include "driven_program_qt.h"

#include <QApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>

#include "driven_program.h"
#include "ui/qt/application.h"
#include "ui/qt/post.h"

namespace dravonik::test {
namespace {

QApplication* application = nullptr;  // set by PrepareToolkit before the driving thread starts

}  // namespace

nlohmann::json OnGuiThread(std::function<nlohmann::json()> query) {
  // Shared with the queued call, which may still run after the wait below has given up and this
  // function has returned.
  auto answer = std::make_shared<std::promise<nlohmann::json>>();
  auto future = answer->get_future();
  ui::qt::PostTo(application, [answer, query = std::move(query)] { answer->set_value(query()); });
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    return {{"error", "the GUI thread did not answer"}};
  }
  return future.get();
}

nlohmann::json WaitOnGuiThread(const std::function<nlohmann::json()>& query, double timeoutSeconds) {
  // The deadline is checked only between tries, so an unanswered try can overrun it by up to ten
  // seconds.
  return WaitForAnswer([&query] { return OnGuiThread(query); }, timeoutSeconds);
}

void PostToGuiThread(std::function<void()> action) { ui::qt::PostTo(application, std::move(action)); }

void PrepareToolkit() {
  auto made = ui::qt::Application();
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().text().c_str());
    std::exit(1);
  }
  application = *made;
}

void FinishToolkit() {
  application = nullptr;
  ui::qt::DestroyApplication();
}

void UseDataFolder(const std::string& folder) {
  setenv("APPDATA", (folder + "/user").c_str(), 1);
  setenv("ProgramData", (folder + "/machine").c_str(), 1);
}

}  // namespace dravonik::test

// The tray's Qt facility on the test run's X server: the menu it shows, the icon, and clicks reaching the actions.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>
#include <mutex>

#include "platform/process.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"
#include "ui/qt/application.h"
#include "ui/tray.h"

namespace dravonik {
namespace {

class QtTray : public TestDisplayTest {};

struct Row {
  std::string title, tooltip;
  bool separator, enabled;
  friend bool operator==(const Row&, const Row&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Row& row) {
    return out << (row.separator ? "---" : row.title) << " | " << row.tooltip << " | " << row.enabled;
  }
};

TEST_F(QtTray, MenuIconAndClicks) {
  auto application = ui::qt::Application();
  ASSERT_TRUE(application) << application.error().text();
  // Without a desktop the icon cannot be seen, but it and its menu are made all the same.
  std::cout << "system tray available: " << QSystemTrayIcon::isSystemTrayAvailable() << "\n";

  TempDir root;
  ScopedEnv appData("APPDATA", root.path());
  ScopedEnv programData("ProgramData", root.path());
  std::mutex mutex;
  std::vector<platform::Command> started;
  tray::Services services{.startProcess = [&](const platform::Command& command) -> Result<> {
    std::lock_guard lock(mutex);
    started.push_back(command);
    return {};
  }};
  config::Config config;
  device::Device device(config);
  device.Name = "Kontor-PC";
  int exits = 0;
  tray::TrayApp app(
      device, [&] { ++exits; }, tray::NewFacility(), services);

  std::vector<Row> rows;
  QString tooltip;
  QImage picture;
  LogCapture log;
  // Runs inside the tray's event loop, on the GUI thread, once it is up.
  QTimer::singleShot(0, *application, [&] {
    QMenu* menu = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (auto* found = qobject_cast<QMenu*>(widget)) menu = found;
    auto* icon = (*application)->findChild<QSystemTrayIcon*>();
    if (menu == nullptr || icon == nullptr) {
      ADD_FAILURE() << "no tray menu or icon";
      return;
    }
    EXPECT_EQ(icon->contextMenu(), menu);
    tooltip = icon->toolTip();
    picture = icon->icon().pixmap(16, 16).toImage().convertToFormat(QImage::Format_RGBA8888);
    for (QAction* action : menu->actions()) {
      rows.push_back(
          {action->text().toStdString(), action->toolTip().toStdString(), action->isSeparator(), action->isEnabled()});
    }
    // "Vis log fil" with no log file: only a log line. Then "Skift konto / Log ud", which restarts and quits.
    for (QAction* action : menu->actions()) {
      if (action->text() == "Vis log fil" || action->text() == "Skift konto / Log ud") action->trigger();
      if (action->text() == "Status: Online") action->trigger();  // disabled: nothing
    }
  });
  app.Run();

  const std::vector<Row> expected = {
      // An action without a tooltip of its own shows its text as the tooltip.
      {"Enhed: Kontor-PC", "Enhed: Kontor-PC", false, false},
      {"Status: Online", "Aktuel forbindelsesstatus", false, false},
      {"", "", true, true},
      {"Vis konsol vindue", "Åbn live konsol output", false, true},
      {"Vis log fil", "Åbn log fil i editor", false, true},
      {"Version v2.65.0", "Agent version", false, false},
      {"", "", true, true},
      {"🔄 Tjek opdatering", "Tjek for nye versioner", false, true},
      {"Skift konto / Log ud", "Log ud og skift til anden konto", false, true},
      {"Afslut", "Luk agenten", false, true},
  };
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (expected[i].separator) {
      EXPECT_TRUE(rows[i].separator) << i;
    } else {
      EXPECT_EQ(rows[i], expected[i]) << i;
    }
  }
  EXPECT_EQ(tooltip.toStdString(), "Dravonik Agent\nEnhed: Kontor-PC");

  const auto decoded = tray::DecodeIcon(tray::getIcon());
  ASSERT_EQ(picture.width(), 16);
  ASSERT_EQ(picture.height(), 16);
  for (int y = 0; y < 16; ++y) {
    const auto* line = picture.constScanLine(y);
    EXPECT_TRUE(std::equal(line, line + 64, decoded->rgba.begin() + y * 64)) << "row " << y;
  }

  EXPECT_EQ(exits, 1);
  EXPECT_EQ(started, (std::vector<platform::Command>{{*platform::ExecutablePath(), {}}}));
  const std::string text = log.Text();
  EXPECT_NE(text.find("Log fil findes ikke: "), std::string::npos) << text;
  EXPECT_NE(text.find("🔄 Logout requested from system tray"), std::string::npos) << text;
  EXPECT_EQ(text.find("Status"), std::string::npos) << text;
}

}  // namespace
}  // namespace dravonik

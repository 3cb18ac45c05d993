// The tray's Win32 facility, driven as the shell and the user drive it: the icon's message opens the popup menu, which
// is read back from its window, and menu choices arrive as WM_COMMAND at the tray's hidden window.
#include "ui/win32/tray_win32.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/process.h"
#include "platform/windows/strings_win.h"
#include "tests/support/environment.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "ui/tray.h"

namespace dravonik {
namespace {

// Polls every 20 ms and gives up after 20 seconds. The predicate may assign what it finds, so the
// caller holds the handle once this returns true.
template <typename Predicate>
bool waitFor(Predicate predicate) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

struct Row {
  std::string title;
  bool separator, enabled;
  UINT command;
};

// The test's own thread runs the tray, and a second thread plays the user through window messages
// alone. `rows` needs no lock: the user thread fills it, and it is read only after the join.
TEST(Win32Tray, MenuAndCommands) {
  TempDir root;
  // Both data folders point into a temporary directory, so the menu choices work on that and not
  // on the data of the machine.
  ScopedEnv appData("APPDATA", root.path());
  ScopedEnv programData("ProgramData", root.path());
  std::mutex mutex;
  std::vector<platform::Command> started;
  // Records the command instead of starting a process.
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
  LogCapture log;

  std::vector<Row> rows;
  std::thread user([&] {
    HWND window = nullptr;
    // However this ends, the tray is asked to exit (its last item), so that Run returns.
    struct ExitAtEnd {
      // A reference, so the destructor sees the handle found later. A failed ASSERT returns from
      // the lambda early, and without this message app.Run would then never return. The menu has
      // eight items besides its separators, so the last is 7.
      HWND& window;
      ~ExitAtEnd() {
        if (window != nullptr) PostMessageW(window, WM_COMMAND, tray::win32::kFirstCommand + 7, 0);
      }
    } exitAtEnd{window};
    ASSERT_TRUE(waitFor([&] { return (window = FindWindowW(tray::win32::kWindowClass, nullptr)) != nullptr; }));
    // A right click on the icon: the popup menu opens on the tray's thread.
    PostMessageW(window, tray::win32::kIconMessage, 1, WM_RBUTTONUP);
    HWND popup = nullptr;
    // #32768 is the window class Windows gives to popup menus.
    ASSERT_TRUE(
        waitFor([&] { return (popup = FindWindowW(L"#32768", nullptr)) != nullptr && IsWindowVisible(popup); }));
    // The menu belongs to the tray's private object, so its handle is asked from the popup window.
    const auto menu = reinterpret_cast<HMENU>(SendMessageW(popup, MN_GETHMENU, 0, 0));
    ASSERT_NE(menu, nullptr);
    const int count = GetMenuItemCount(menu);
    for (int i = 0; i < count; ++i) {
      // Read by position, which counts separators too; by command they could not be told apart, as
      // all have the identifier 0.
      const UINT state = GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION);
      wchar_t title[128] = {};
      GetMenuStringW(menu, static_cast<UINT>(i), title, 128, MF_BYPOSITION);
      rows.push_back({platform::Narrow(title), (state & MF_SEPARATOR) != 0, (state & (MF_GRAYED | MF_DISABLED)) == 0,
                      GetMenuItemID(menu, i)});
    }
    // Posted, not sent, so that the menu's own message loop takes it from the queue like a real
    // key press.
    PostMessageW(popup, WM_KEYDOWN, VK_ESCAPE, 0);
    // The commands follow only after the menu is gone, so they meet the tray in its ordinary loop.
    ASSERT_TRUE(waitFor([&] { return !IsWindow(popup) || !IsWindowVisible(popup); }));
    const auto command = [&](const std::string& title) {
      for (const auto& row : rows)
        if (row.title == title) PostMessageW(window, WM_COMMAND, row.command, 0);
    };
    command("Status: Online");  // disabled: not a click
    command("Vis log fil");     // no log file: only a log line
    command("Skift konto / Log ud");
  });
  app.Run();
  user.join();

  // Separators are written as an empty title, which the comparison below uses to tell them from
  // items.
  const std::vector<std::pair<std::string, bool>> expected = {
      {"Enhed: Kontor-PC", false},    {"Status: Online", false},  {"", false}, {"Vis konsol vindue", true},
      {"Vis log fil", true},          {"Version v2.65.0", false}, {"", false}, {"🔄 Tjek opdatering", true},
      {"Skift konto / Log ud", true}, {"Afslut", true},
  };
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].separator, expected[i].first.empty()) << i;
    if (rows[i].separator) continue;
    EXPECT_EQ(rows[i].title, expected[i].first) << i;
    EXPECT_EQ(rows[i].enabled, expected[i].second) << i;
  }
  EXPECT_EQ(exits, 1);
  // Exactly one process, this executable without arguments: neither the disabled status item nor
  // the missing log file started anything.
  EXPECT_EQ(started, (std::vector<platform::Command>{{*platform::ExecutablePath(), {}}}));
  const std::string text = log.Text();
  EXPECT_NE(text.find("Log fil findes ikke: "), std::string::npos) << text;
  EXPECT_NE(text.find("🔄 Logout requested from system tray"), std::string::npos) << text;
  EXPECT_EQ(FindWindowW(tray::win32::kWindowClass, nullptr), nullptr) << "the hidden window is gone";
}

TEST(Win32Tray, QuitBeforeTheLoopStillEnds) {
  auto facility = tray::NewFacility();
  // No window exists yet, so nothing can be posted; only the remembered request can end the Run
  // below.
  facility->Quit();
  int ready = 0, exits = 0;
  // Were the request lost, this call would block forever. Both callbacks are still expected once
  // each.
  ASSERT_TRUE(facility->Run([&] { ++ready; }, [&] { ++exits; }));
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(exits, 1);
}

}  // namespace
}  // namespace dravonik

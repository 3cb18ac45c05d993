/*
 * Checks the icon against a drawn picture, then the tray's menu, click order, log views, sign-out
 * and update check, with a fake facility in place of a desktop. The fixture points APPDATA and
 * ProgramData into a temporary directory, and Starter records commands instead of starting
 * programs. The menu and click tests put TrayApp::Run on a second thread and click from the test's
 * thread, while the log view, sign-out and update tests call the actions directly without Run. The
 * app owns the fake, so the fixture's raw pointer to it is valid only while that app lives.
 */
#include "ui/tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/logging.h"
#include "auth/credentials.h"
#include "platform/files.h"
#include "platform/shell.h"
#include "tests/fakes/fake_tray.h"
#include "tests/support/environment.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace dravonik {
namespace {

using platform::Command;

// The picture, top row first: B the monitor's frame, O its screen, G the stand, "." transparent.
constexpr const char* kPicture[16] = {
    "................", "................", "..BBBBBBBBBBB...", "..BOOOOOOOOOB...",
    "..BOOOOOOOOOB...", "..BOOOOOOOOOB...", "..BOOOOOOOOOB...", "..BOOOOOOOOOB...",
    "..BOOOOOOOOOB...", "..BOOOOOOOOOB...", "..BBBBBBBBBBB...", "......GG........",
    "......GG........", ".....GGGGGG.....", "................", "................",
};

// The colours are written out here and not taken from the icon's code, so a change of colour there
// fails the test.
std::array<std::uint8_t, 4> rgbaOf(char c) {
  switch (c) {
    case 'B':
      return {0, 128, 255, 255};
    case 'O':
      return {255, 96, 0, 255};
    case 'G':
      return {128, 128, 128, 255};
    default:
      return {0, 0, 0, 0};
  }
}

TEST(TrayIcon, IsTheMonitorAsA1086ByteIcoFile) {
  const std::vector<std::uint8_t> icon = tray::getIcon();
  ASSERT_EQ(icon.size(), 1086u);
  // Sizes are stored low byte first: 0x28, 0x04 is 40 + 4 × 256 = 1064.
  const std::vector<std::uint8_t> headers = {
      0,    0,    1,  0, 1,  0,                                    // reserved, icon, one image
      16,   16,   0,  0, 1,  0, 32, 0,                             // 16 × 16, no palette, 1 plane, 32 bits
      0x28, 0x04, 0,  0, 22, 0, 0,  0,                             // 1064 bytes at offset 22
      40,   0,    0,  0, 16, 0, 0,  0, 32, 0,    0, 0,             // bitmap header: 40 bytes, 16 wide, 32 high
      1,    0,    32, 0, 0,  0, 0,  0, 0,  0x04, 0, 0,             // 1 plane, 32 bits, uncompressed, 1024 bytes
      0,    0,    0,  0, 0,  0, 0,  0, 0,  0,    0, 0, 0, 0, 0, 0  // the rest 0
  };
  // 62 is the 22 bytes of file header and directory entry plus the 40 of the bitmap header.
  EXPECT_EQ(std::vector<std::uint8_t>(icon.begin(), icon.begin() + 62), headers);

  const auto decoded = tray::DecodeIcon(icon);
  ASSERT_TRUE(decoded) << decoded.error().text();
  ASSERT_EQ(decoded->width, 16);
  ASSERT_EQ(decoded->height, 16);
  for (int row = 0; row < 16; ++row) {
    for (int column = 0; column < 16; ++column) {
      const auto rgba = rgbaOf(kPicture[row][column]);
      // Stored bottom row first, in B, G, R, A order.
      const std::size_t stored = 62 + static_cast<std::size_t>((15 - row) * 16 + column) * 4;
      // Row 2, column 2 is a frame pixel: it is stored at 62 + (13 × 16 + 2) × 4 = 902 as 255,
      // 128, 0, 255, while the decoded picture has it at (2 × 16 + 2) × 4 = 136 as 0, 128, 255,
      // 255.
      const std::array<std::uint8_t, 4> bgra = {rgba[2], rgba[1], rgba[0], rgba[3]};
      ASSERT_TRUE(std::equal(bgra.begin(), bgra.end(), icon.begin() + static_cast<std::ptrdiff_t>(stored)))
          << "row " << row << " column " << column;
      ASSERT_TRUE(std::equal(rgba.begin(), rgba.end(), decoded->rgba.begin() + (row * 16 + column) * 4))
          << "row " << row << " column " << column;
    }
  }

  std::vector<std::uint8_t> changed = tray::getIcon();
  // Byte 100 lies in the pixels, past the 62 header bytes.
  changed[100] ^= 0xFF;
  EXPECT_EQ(tray::getIcon(), icon) << "each call gets its own copy";
}

TEST(TrayIcon, DecodingRefusesWhatIsNoOneImage32BitIcon) {
  auto icon = tray::getIcon();
  // The headers are whole, but the directory entry still claims 1064 bytes at offset 22, where
  // only 478 are left.
  EXPECT_FALSE(tray::DecodeIcon(std::span(icon).first(500)));
  auto paletted = icon;
  // Byte 36 is the low byte of the bit count, 14 bytes into the bitmap header.
  paletted[22 + 14] = 8;  // 8 bits per pixel
  EXPECT_FALSE(tray::DecodeIcon(paletted));
  auto outside = icon;
  // Together the two bytes give offset 1072, which leaves 14 of the file's 1086 bytes for an image
  // of 1064.
  outside[18] = 0x30;  // the image's offset past the end
  outside[19] = 0x04;
  EXPECT_FALSE(tray::DecodeIcon(outside));
}

// Records the programs started; can fail them, or hold the first one until released.
struct Starter {
  // Guards the fields that the click loop and the test's thread share while a tray is running.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Command> started;
  // When not empty, each start fails with this text.
  std::string error;
  bool holdFirst = false;
  bool released = false;

  // The returned function refers to this Starter, which must outlive the tray that uses it.
  tray::Services services() {
    return {.startProcess = [this](const Command& command) -> Result<> {
      std::unique_lock lock(mutex);
      // Recorded before the hold and the error, so held and failed starts are listed too.
      started.push_back(command);
      changed.notify_all();
      // Waiting gives up the mutex, so the test can call Started and set released while the click
      // loop is held here.
      if (holdFirst && started.size() == 1) changed.wait(lock, [this] { return released; });
      if (!error.empty()) return Fail(error);
      return {};
    }};
  }
  // Returns a copy made under the lock, as the click loop may still be adding commands.
  std::vector<Command> Started() {
    std::lock_guard lock(mutex);
    return started;
  }
};

class Tray : public testing::Test {
 protected:
  Tray() : device(config::Config{}) { device.Name = "Kontor-PC"; }

  // Takes the raw pointer before the fake moves into the app; each call points facility at the
  // newest fake. The app can be neither copied nor moved, so it is built directly in the caller's
  // variable.
  tray::TrayApp makeTray(tray::Services services) {
    auto fake = std::make_unique<FakeTray>();
    facility = fake.get();
    return tray::TrayApp(
        device, [this] { ++exits; }, std::move(fake), std::move(services));
  }
  // Passes the user directory itself where the app asks UserDataRoot, so the paths agree only if
  // the app follows APPDATA.
  std::string logPath() const { return logFilePath(user, *platform::ExecutablePath()); }
  void writeLog() const {
    // An ofstream does not create missing directories.
    std::filesystem::create_directories(std::filesystem::path(logPath()).parent_path());
    std::ofstream(logPath()) << "log\n";
  }

  // The order of these members matters: the two paths are derived from root, and the environment
  // overrides use the paths. Destruction runs the other way, so the variables are restored before
  // the directory object goes.
  TempDir root;
  std::string user = platform::JoinPath(root.path(), "user");
  std::string machine = platform::JoinPath(root.path(), "machine");
  ScopedEnv appData{"APPDATA", user};
  ScopedEnv programData{"ProgramData", machine};
  device::Device device;
  FakeTray* facility = nullptr;
  // Atomic because onExit counts on the thread that runs the tray while the test's thread reads.
  std::atomic<int> exits = 0;
  Starter starter;
  LogCapture log;
};

TEST_F(Tray, MenuRowsInOrderAndExit) {
  // The empty name checks that the device row and the tooltip are still made, ending after "Enhed:
  // ".
  for (const std::string name : {"Kontor-PC", ""}) {
    SCOPED_TRACE(name);
    device.Name = name;
    // Both passes count into the same member, so it starts again at 0.
    exits = 0;
    auto app = makeTray(starter.services());
    std::thread running([&] { app.Run(); });
    facility->Click("Afslut");
    // The rows, tooltip and icon are read only after the join, when the tray's thread can no
    // longer change them.
    running.join();

    struct Expected {
      bool separator;
      std::string title, tooltip;
      bool enabled;
    };
    const std::vector<Expected> expected = {
        {false, "Enhed: " + name, "", false},
        {false, "Status: Online", "Aktuel forbindelsesstatus", false},
        {true, "", "", false},
        {false, "Vis konsol vindue", "Åbn live konsol output", true},
        {false, "Vis log fil", "Åbn log fil i editor", true},
        {false, "Version v2.65.0", "Agent version", false},
        {true, "", "", false},
        {false, "🔄 Tjek opdatering", "Tjek for nye versioner", true},
        {false, "Skift konto / Log ud", "Log ud og skift til anden konto", true},
        {false, "Afslut", "Luk agenten", true},
    };
    ASSERT_EQ(facility->rows.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const auto& row = facility->rows[i];
      EXPECT_EQ(row.separator, expected[i].separator) << i;
      EXPECT_EQ(row.title, expected[i].title) << i;
      EXPECT_EQ(row.tooltip, expected[i].tooltip) << i;
      EXPECT_EQ(row.enabled, expected[i].enabled) << i;
      // Disabled rows and separators carry no handler; enabled rows must have one.
      EXPECT_EQ(static_cast<bool>(row.clicked), expected[i].enabled) << i;
    }
    EXPECT_EQ(facility->tooltip, "Dravonik Agent\nEnhed: " + name);
    EXPECT_EQ(facility->icon, tray::getIcon());
    EXPECT_EQ(facility->Quits(), 1);
    EXPECT_EQ(exits, 1);
  }
  EXPECT_NE(log.Text().find("🛑 Exit requested from system tray"), std::string::npos);
}

TEST_F(Tray, ClicksRunOneAtATimeInOrderAndQuitOnce) {
  // Keeps the click loop inside its first action, so the later clicks have to queue behind it.
  starter.holdFirst = true;
  auto app = makeTray(starter.services());
  // Without a log file the views would return before starting anything, and the wait below would
  // never end.
  writeLog();
  std::thread running([&] { app.Run(); });
  facility->Click("Vis konsol vindue");
  facility->Click("Vis log fil");
  facility->Click("Afslut");
  facility->Click("Skift konto / Log ud");  // after the exit: never runs
  {
    std::unique_lock lock(starter.mutex);
    // The condition also covers a start that was recorded before the wait began.
    starter.changed.wait(lock, [&] { return !starter.started.empty(); });
  }
  // The log view waits for the console's start to finish.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The pause gives a second action time to show up if it were wrongly run alongside the first.
  EXPECT_EQ(starter.Started().size(), 1u);
  {
    std::lock_guard lock(starter.mutex);
    starter.released = true;
    starter.changed.notify_all();
  }
  running.join();
  // The order shows that the queue is served first in, first out.
  EXPECT_EQ(starter.Started(),
            (std::vector<Command>{platform::FollowFileCommand(logPath()), platform::EditFileCommand(logPath())}));
  EXPECT_EQ(facility->Quits(), 1);
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(log.Text().find("Logout requested"), std::string::npos);
}

TEST_F(Tray, FacilityThatCannotShowStillEnds) {
  auto app = makeTray(starter.services());
  facility->runError = "no display";
  // Can run on the test's own thread, as a failing facility returns at once. The single exit then
  // comes from TrayApp::Run's fallback.
  app.Run();
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"❌ Kunne ikke vise system tray: no display"});
}

TEST_F(Tray, LogViews) {
  auto app = makeTray(starter.services());
  app.openConsole();
  app.openLogFile();
  // With no log file, both views stop at the path check and start nothing.
  EXPECT_TRUE(starter.Started().empty());
  const std::string missing = "Log fil findes ikke: " + logPath();
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{missing, missing}));

  writeLog();
  app.openConsole();
  app.openLogFile();
  // From here each start is recorded and then fails, so the commands repeat but the messages
  // differ.
  starter.error = "exec: boom";
  app.openConsole();
  app.openLogFile();
  const auto follow = platform::FollowFileCommand(logPath());
  const auto edit = platform::EditFileCommand(logPath());
  EXPECT_EQ(starter.Started(), (std::vector<Command>{follow, edit, follow, edit}));
  const auto messages = log.Messages();
  // Skips the two messages about the missing file checked above.
  EXPECT_EQ(std::vector<std::string>(messages.begin() + 2, messages.end()),
            (std::vector<std::string>{
                "🪟 Åbner konsol vindue med live logs...",
                "✅ Konsol vindue åbnet for: " + logPath(),
                "📄 Opening log file: " + logPath(),
                "🪟 Åbner konsol vindue med live logs...",
                "Kunne ikke åbne konsol: exec: boom",
                "📄 Opening log file: " + logPath(),
                "Kunne ikke åbne log fil: exec: boom",
            }));
  EXPECT_EQ(facility->Quits(), 0);

#ifdef _WIN32
  // The commands above are compared with what the same platform functions return; here their exact
  // text is pinned down.
  EXPECT_EQ(follow, (Command{"cmd",
                             {"/c", "start", "powershell", "-NoExit", "-Command",
                              "Get-Content -Path \"" + logPath() + "\" -Wait -Tail 50"}}));
  EXPECT_EQ(edit, (Command{"notepad", {logPath()}}));
  // Without APPDATA the log lies beside the executable.
  ScopedEnv noAppData("APPDATA", "");
  app.openLogFile();
  const std::string beside = platform::JoinPath(platform::DirName(*platform::ExecutablePath()), "agent.log");
  EXPECT_EQ(log.Messages().back(), "Log fil findes ikke: " + beside);
#else
  // On other platforms a terminal follows the last 50 lines, and the desktop chooses the editor.
  EXPECT_EQ(follow, (Command{"x-terminal-emulator", {"-e", "tail", "-n", "50", "-f", logPath()}}));
  EXPECT_EQ(edit, (Command{"xdg-open", {logPath()}}));
#endif
}

TEST_F(Tray, SignOutRemovesEveryCopyAndRestarts) {
  auto app = makeTray(starter.services());
  ASSERT_TRUE(auth::SaveCredentials({"a@b.c", "access", "refresh", "user-1", 4102444800}));
  const auto locations = auth::CredentialsLocations();
  // Stops the test before locations[1] is read if there are fewer than two places.
  ASSERT_GE(locations.size(), 2u);
  ASSERT_TRUE(platform::PathExists(locations[0]) && platform::PathExists(locations[1]));

  LogCapture ownLog;  // from here on
  app.clearCredentialsAndRestart();
  EXPECT_FALSE(platform::PathExists(locations[0]));
  EXPECT_FALSE(platform::PathExists(locations[1]));
  EXPECT_FALSE(auth::IsLoggedIn());
  EXPECT_EQ(ownLog.Messages(),
            (std::vector<std::string>{"✅ Login oplysninger ryddet", "🔄 Genstarter agent for nyt login..."}));
  // The restart passes no arguments, only the path of the running program.
  EXPECT_EQ(starter.Started(), (std::vector<Command>{{*platform::ExecutablePath(), {}}}));
  EXPECT_EQ(facility->Quits(), 1);

  // Nothing left to remove is no failure; a copy that cannot be removed is reported. Quitting happens once.
  app.clearCredentialsAndRestart();
  // Puts a directory with something in it where the file was: the path exists, but it cannot be
  // removed as a file.
  std::filesystem::create_directories(std::filesystem::path(locations[1]) / "inside");
  app.clearCredentialsAndRestart();
  const auto messages = ownLog.Messages();
  // Three calls with two messages each; the third call's pair is at indexes 4 and 5.
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_EQ(messages[2], "✅ Login oplysninger ryddet");
  EXPECT_TRUE(messages[4].starts_with("⚠️ Kunne ikke fjerne login oplysninger: ")) << messages[4];
  EXPECT_EQ(messages[5], "🔄 Genstarter agent for nyt login...");
  // The failed removal did not hold back the third restart.
  EXPECT_EQ(starter.Started().size(), 3u);
  // All three calls reached quit, but only the first was passed on to the facility.
  EXPECT_EQ(facility->Quits(), 1);
}

// An updater whose steps fail as told.
struct FakeUpdater : tray::Updater {
  // An empty text lets its step succeed.
  std::string checkError, downloadError, installError;
  // Left empty, it reports that there is nothing newer.
  std::optional<std::string> available;
  Result<std::optional<std::string>> CheckForUpdate() override {
    if (!checkError.empty()) return Fail(checkError);
    return available;
  }
  Result<> DownloadUpdate(const updater::ProgressCallback&) override {
    return downloadError.empty() ? Result<>{} : Fail(downloadError);
  }
  Result<> InstallUpdate() override { return installError.empty() ? Result<>{} : Fail(installError); }
};

TEST_F(Tray, UpdateCheck) {
  const std::string start = "🔍 Tjekker for opdateringer...";
  const std::string found = "🆕 Ny version tilgængelig: v2.66.0 (nuværende: v2.65.0)";
  const std::string downloading = "📥 Downloader opdatering...";
  const std::string installing = "✅ Opdatering downloadet! Installerer...";
  struct Case {
    std::optional<FakeUpdater> updater;  // none: the build's own (no release source)
    std::vector<std::string> messages;
    // How often the tray must have asked its facility to quit; only a completed installation does
    // so.
    int quits;
  };
  FakeUpdater failingCheck, newest, failingDownload, failingInstall, installs;
  failingCheck.checkError = "connection refused";
  // The three fakes that must get past the check all report a newer version; newest keeps its
  // defaults and so reports none.
  failingDownload.available = failingInstall.available = installs.available = "v2.66.0";
  failingDownload.downloadError = "sha256 mismatch";
  failingInstall.installError = "access denied";
  const std::vector<Case> cases = {
      {std::nullopt, {start, "❌ Kunne ikke initialisere opdatering: no update source is configured"}, 0},
      {failingCheck, {start, "❌ Opdateringstjek fejlede: connection refused"}, 0},
      {newest, {start, "✅ Agent er opdateret"}, 0},
      {failingDownload, {start, found, downloading, "❌ Download fejlede: sha256 mismatch"}, 0},
      {failingInstall, {start, found, downloading, installing, "❌ Installation fejlede: access denied"}, 0},
      {installs, {start, found, downloading, installing, "🚀 Opdatering installeret, genstarter..."}, 1},
  };
  for (const auto& c : cases) {
    // Starts from the default updater factory, which stays in place for the case without a fake.
    tray::Services services = starter.services();
    std::string askedVersion;
    if (c.updater) {
      services.newUpdater = [&](std::string_view version) -> Result<std::unique_ptr<tray::Updater>> {
        askedVersion = version;
        // Hands out a copy, because the cases are const and the tray takes ownership of its
        // updater.
        return std::make_unique<FakeUpdater>(*c.updater);
      };
    }
    auto app = makeTray(services);
    // Created for each case, so the comparison sees only that case's messages.
    LogCapture ownLog;
    app.checkForUpdates();
    EXPECT_EQ(ownLog.Messages(), c.messages);
    EXPECT_EQ(facility->Quits(), c.quits);
    if (c.updater) {
      // Also shows that the factory given in the services was the one called.
      EXPECT_EQ(askedVersion, "v2.65.0");
    }
  }
}

}  // namespace
}  // namespace dravonik

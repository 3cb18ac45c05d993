/*
 * Builds the tray icon as ICO bytes at compile time, decodes such a file back to RGBA, and runs
 * the tray menu on top of a Facility. A click handler runs on the facility's thread and only
 * queues an entry; a second thread, started at the end of onReady, takes entries out one at a time
 * and runs their actions, so a slow download does not block the menu. The queue, the closed flag
 * and the thread handle share one mutex. Exit, sign-out and an installed update end in the
 * facility's Quit, and the click thread is joined before the owner's onExit runs.
 */
#include "ui/tray.h"

#include <cstring>

#include "app/logging.h"
#include "app/version.h"
#include "auth/credentials.h"
#include "base/format.h"
#include "base/log.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/shell.h"

namespace dravonik::tray {
namespace {

constexpr int kIconSide = 16;
constexpr std::size_t kIconHeaderSize = 6 + 16;  // file header and one directory entry
constexpr std::size_t kBitmapHeaderSize = 40;
constexpr std::size_t kPixelBytes = kIconSide * kIconSide * 4;
constexpr std::size_t kIconSize = kIconHeaderSize + kBitmapHeaderSize + kPixelBytes;  // 1086

struct Colour {
  std::uint8_t red, green, blue, alpha;
};
constexpr Colour kTransparent{0, 0, 0, 0};
constexpr Colour kFrame{0, 128, 255, 255};
constexpr Colour kScreen{255, 96, 0, 255};
constexpr Colour kStand{128, 128, 128, 255};

// The monitor, counted from the top left: an 11 by 9 frame with its 9 by 7 screen, a two-pixel neck and a six-pixel
// base below it.
constexpr Colour pictureAt(int row, int column) {
  // The outer bounds are tested first, so a hit that is not inside the screen must be frame: row
  // 2, column 5 gives kFrame, row 3, column 3 gives kScreen.
  if (row >= 2 && row <= 10 && column >= 2 && column <= 12) {
    const bool inside = row >= 3 && row <= 9 && column >= 3 && column <= 11;
    return inside ? kScreen : kFrame;
  }
  if ((row == 11 || row == 12) && (column == 6 || column == 7)) return kStand;
  if (row == 13 && column >= 5 && column <= 10) return kStand;
  return kTransparent;
}

// Low byte first, as ICO and bitmap fields are stored: 1064 (0x0428) becomes 0x28, 0x04.
constexpr void put16(std::array<std::uint8_t, kIconSize>& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value);
  bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

constexpr void put32(std::array<std::uint8_t, kIconSize>& bytes, std::size_t at, std::uint32_t value) {
  put16(bytes, at, static_cast<std::uint16_t>(value));
  put16(bytes, at + 2, static_cast<std::uint16_t>(value >> 16));
}

constexpr std::array<std::uint8_t, kIconSize> makeIcon() {
  // Starts as all zeros, so the fields not written below, such as the reserved ones and the
  // compression, hold 0.
  std::array<std::uint8_t, kIconSize> bytes{};
  // File header: reserved, type 1 (icon), one image.
  put16(bytes, 2, 1);
  put16(bytes, 4, 1);
  // Directory entry: 16 × 16, no palette, 1 plane, 32 bits, the image's size and offset.
  bytes[6] = kIconSide;
  bytes[7] = kIconSide;
  put16(bytes, 10, 1);
  put16(bytes, 12, 32);
  // 40 + 1024 = 1064 bytes, found at offset 22.
  put32(bytes, 14, kBitmapHeaderSize + kPixelBytes);
  put32(bytes, 18, kIconHeaderSize);
  // Bitmap header: the doubled height of icon bitmaps, 32 bits, no compression.
  constexpr std::size_t header = kIconHeaderSize;
  put32(bytes, header, kBitmapHeaderSize);
  put32(bytes, header + 4, kIconSide);
  put32(bytes, header + 8, kIconSide * 2);
  put16(bytes, header + 12, 1);
  put16(bytes, header + 14, 32);
  put32(bytes, header + 20, kPixelBytes);
  // Pixels in B, G, R, A order, bottom row first.
  std::size_t at = header + kBitmapHeaderSize;
  // Row 15 lands at byte 62 and row 0 at 62 + 15 × 64 = 1022, which fills the array exactly to
  // 1086.
  for (int row = kIconSide - 1; row >= 0; --row) {
    for (int column = 0; column < kIconSide; ++column) {
      const Colour colour = pictureAt(row, column);
      bytes[at++] = colour.blue;
      bytes[at++] = colour.green;
      bytes[at++] = colour.red;
      bytes[at++] = colour.alpha;
    }
  }
  return bytes;
}

// Evaluated by the compiler, so a write past the array in makeIcon would fail the build.
constexpr std::array<std::uint8_t, kIconSize> kIcon = makeIcon();

// The last byte is widened to unsigned before its shift, because a value of 128 or more shifted by
// 24 would reach an int's sign bit. The index is not checked: callers make sure that at + 3 lies
// within the span.
std::uint32_t read32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

std::uint16_t read16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

}  // namespace

std::vector<std::uint8_t> getIcon() { return {kIcon.begin(), kIcon.end()}; }

Result<IconPixels> DecodeIcon(std::span<const std::uint8_t> ico) {
  // The size test comes first, so the header reads up to byte 21 stay within the span.
  if (ico.size() < kIconHeaderSize || read16(ico, 2) != 1 || read16(ico, 4) != 1)
    return Fail("not an icon file with one image");
  const std::uint32_t size = read32(ico, 14);
  const std::uint32_t offset = read32(ico, 18);
  // The offset is checked before the subtraction, which would otherwise wrap around. An offset of
  // 1072 in a file of 1086 bytes leaves 14, too few for a size of 1064. The minimum of 40 bytes
  // keeps the bitmap header reads below in bounds.
  if (offset > ico.size() || size > ico.size() - offset || size < kBitmapHeaderSize)
    return Fail("the icon's image lies outside the file");
  const auto image = ico.subspan(offset, size);
  const auto width = static_cast<std::int32_t>(read32(image, 4));
  const auto doubled = static_cast<std::int32_t>(read32(image, 8));
  if (read32(image, 0) != kBitmapHeaderSize || read16(image, 14) != 32 || read32(image, 16) != 0)
    return Fail("the icon's image is not an uncompressed 32-bit bitmap");
  // Read as signed, so a negative width or height is refused here. The limit of 256 also keeps the
  // pixel size at or below 256 × 256 × 4 = 262144 bytes.
  if (width <= 0 || width > 256 || doubled <= 0 || doubled % 2 != 0 || doubled / 2 > 256)
    return Fail("the icon's image has no usable size");
  const int height = doubled / 2;
  const std::size_t pixels = static_cast<std::size_t>(width) * height * 4;
  // The subtraction cannot wrap, as the image has at least 40 bytes by now. Bytes after the pixels
  // are ignored.
  if (image.size() - kBitmapHeaderSize < pixels) return Fail("the icon's pixels are cut short");
  IconPixels decoded{width, height, std::vector<std::uint8_t>(pixels)};
  const auto source = image.subspan(kBitmapHeaderSize, pixels);
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  for (int row = 0; row < height; ++row) {
    // Turns the rows over: with a height of 16, output row 0 is read from stored row 15.
    const auto from = source.subspan(static_cast<std::size_t>(height - 1 - row) * stride, stride);
    std::uint8_t* to = decoded.rgba.data() + static_cast<std::size_t>(row) * stride;
    for (std::size_t x = 0; x < stride; x += 4) {
      // Swaps blue and red; green and alpha keep their places.
      to[x] = from[x + 2];
      to[x + 1] = from[x + 1];
      to[x + 2] = from[x];
      to[x + 3] = from[x + 3];
    }
  }
  return decoded;
}

// Keeps a reference to the device, which must outlive the tray. No thread starts until onReady.
TrayApp::TrayApp(const device::Device& device, std::function<void()> onExit, std::unique_ptr<Facility> facility,
                 Services services)
    : device_(device), onExit_(std::move(onExit)), facility_(std::move(facility)), services_(std::move(services)) {}

TrayApp::~TrayApp() { stopClickLoop(); }

void TrayApp::Run() {
  // The click loop ends before onExit: no action runs while the agent stops.
  const auto exit = [this] {
    stopClickLoop();
    if (onExit_) onExit_();
  };
  // A failed Run has called neither callback by the facility's contract, so calling exit here
  // still runs onExit just once.
  if (auto ran = facility_->Run([this] { onReady(); }, exit); !ran) {
    log::Printf("❌ Kunne ikke vise system tray: {}", ran.error());
    exit();
  }
}

void TrayApp::onReady() {
  facility_->SetIcon(getIcon());
  facility_->SetTooltip(fmt::format("Dravonik Agent\nEnhed: {}", device_.Name));

  // Makes a handler that holds its own copy of the entry and does nothing but queue it, as the
  // facility's handlers must not block.
  const auto click = [this](Entry entry) { return [this, entry] { clicked(entry); }; };
  facility_->DisableItem(facility_->AddMenuItem(fmt::format("Enhed: {}", device_.Name), "", nullptr));
  facility_->DisableItem(facility_->AddMenuItem("Status: Online", "Aktuel forbindelsesstatus", nullptr));
  facility_->AddSeparator();
  facility_->AddMenuItem("Vis konsol vindue", "Åbn live konsol output", click(Entry::Console));
  facility_->AddMenuItem("Vis log fil", "Åbn log fil i editor", click(Entry::LogFile));
  facility_->DisableItem(facility_->AddMenuItem(fmt::format("Version {}", AgentVersion), "Agent version", nullptr));
  facility_->AddSeparator();
  facility_->AddMenuItem("🔄 Tjek opdatering", "Tjek for nye versioner", click(Entry::Update));
  facility_->AddMenuItem("Skift konto / Log ud", "Log ud og skift til anden konto", click(Entry::Logout));
  facility_->AddMenuItem("Afslut", "Luk agenten", click(Entry::Exit));

  // Clicks queued before this point wait for the loop. No loop starts once stopClickLoop has run,
  // and a running one is not replaced, since assigning to a joinable std::thread ends the process.
  std::lock_guard lock(mutex_);
  if (!closed_ && !loop_.joinable()) loop_ = std::thread([this] { clickLoop(); });
}

void TrayApp::clicked(Entry entry) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  clicks_.push_back(entry);
  wake_.notify_one();
}

// Drops the clicks still queued, lets an action already under way finish, and joins the loop. The
// thread is moved out under the lock but joined without it, because the loop needs the mutex to
// see closed_. A second call, such as the destructor's after Run, finds no thread and does
// nothing. It must not run on the click thread, which cannot join itself.
void TrayApp::stopClickLoop() {
  std::thread loop;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    clicks_.clear();
    loop = std::move(loop_);
  }
  wake_.notify_one();
  if (loop.joinable()) loop.join();
}

void TrayApp::clickLoop() {
  for (;;) {
    Entry entry;
    {
      std::unique_lock lock(mutex_);
      // The condition is checked before sleeping, so a click or a close notified earlier is not
      // missed. The lock is released before the action runs, which lets further clicks queue
      // meanwhile.
      wake_.wait(lock, [this] { return closed_ || !clicks_.empty(); });
      if (closed_) return;
      entry = clicks_.front();
      clicks_.pop_front();
    }
    switch (entry) {
      case Entry::Console:
        openConsole();
        break;
      case Entry::LogFile:
        openLogFile();
        break;
      case Entry::Update:
        log::Print("🔄 Update check requested from system tray");
        checkForUpdates();
        break;
      case Entry::Logout:
        log::Print("🔄 Logout requested from system tray");
        clearCredentialsAndRestart();
        break;
      case Entry::Exit:
        log::Print("🛑 Exit requested from system tray");
        quit();
        // Leaves the loop for good, so entries queued behind the exit are not run.
        return;
    }
  }
}

// Several actions can get here, and clearCredentialsAndRestart can run more than once; the
// facility is still told to quit a single time.
void TrayApp::quit() {
  std::call_once(quitOnce_, [this] { facility_->Quit(); });
}

// Works the path out anew on each call and logs the reason when there is none, so callers simply
// return on nullopt.
std::optional<std::string> TrayApp::logPath() {
  auto executable = platform::ExecutablePath();
  if (!executable) {
    log::Printf("Kunne ikke finde exe sti: {}", executable.error());
    return std::nullopt;
  }
  std::string path = logFilePath(platform::UserDataRoot(), *executable);
  if (!platform::PathExists(path)) {
    log::Printf("Log fil findes ikke: {}", path);
    return std::nullopt;
  }
  return path;
}

void TrayApp::openConsole() {
  const auto path = logPath();
  if (!path) return;
  log::Print("🪟 Åbner konsol vindue med live logs...");
  if (auto started = services_.startProcess(platform::FollowFileCommand(*path)); !started) {
    log::Printf("Kunne ikke åbne konsol: {}", started.error());
  } else {
    log::Printf("✅ Konsol vindue åbnet for: {}", *path);
  }
}

void TrayApp::openLogFile() {
  const auto path = logPath();
  if (!path) return;
  log::Printf("📄 Opening log file: {}", *path);
  if (auto started = services_.startProcess(platform::EditFileCommand(*path)); !started)
    log::Printf("Kunne ikke åbne log fil: {}", started.error());
}

void TrayApp::clearCredentialsAndRestart() {
  std::optional<Error> failure;
  for (const std::string& path : auth::CredentialsLocations()) {
    if (!platform::PathExists(path)) continue;
    // A failed removal does not stop the others. Only the last error is kept for the log, and the
    // restart goes ahead either way.
    if (auto removed = platform::RemoveFile(path); !removed) failure = removed.error();
  }
  if (failure) {
    log::Printf("⚠️ Kunne ikke fjerne login oplysninger: {}", *failure);
  } else {
    log::Print("✅ Login oplysninger ryddet");
  }

  auto executable = platform::ExecutablePath();
  if (!executable) {
    log::Printf("❌ Kunne ikke finde exe sti: {}", executable.error());
    // Without its own path the agent cannot start a successor, so it keeps running instead of
    // quitting.
    return;
  }
  log::Print("🔄 Genstarter agent for nyt login...");
  // With no arguments the new instance opens its management window, where the user signs in anew.
  (void)services_.startProcess({*executable, {}});
  quit();
}

// Each step needs the one before it, and a failure is logged and returns without quitting, so the
// agent runs on. Only a finished installation leads to quit.
void TrayApp::checkForUpdates() {
  log::Print("🔍 Tjekker for opdateringer...");
  auto updater = services_.newUpdater(AgentVersion);
  if (!updater) {
    log::Printf("❌ Kunne ikke initialisere opdatering: {}", updater.error());
    return;
  }
  auto available = (*updater)->CheckForUpdate();
  if (!available) {
    log::Printf("❌ Opdateringstjek fejlede: {}", available.error());
    return;
  }
  // The result holds an optional: an error was handled above, an empty optional means nothing
  // newer, and **available is the version's text.
  if (!*available) {
    log::Print("✅ Agent er opdateret");
    return;
  }
  log::Printf("🆕 Ny version tilgængelig: {} (nuværende: {})", **available, AgentVersion);
  log::Print("📥 Downloader opdatering...");
  if (auto downloaded = (*updater)->DownloadUpdate({}); !downloaded) {
    log::Printf("❌ Download fejlede: {}", downloaded.error());
    return;
  }
  log::Print("✅ Opdatering downloadet! Installerer...");
  if (auto installed = (*updater)->InstallUpdate(); !installed) {
    log::Printf("❌ Installation fejlede: {}", installed.error());
    return;
  }
  log::Print("🚀 Opdatering installeret, genstarter...");
  quit();
}

std::unique_ptr<TrayApp> New(const device::Device& device, std::function<void()> onExit) {
  return std::make_unique<TrayApp>(device, std::move(onExit), NewFacility());
}

}  // namespace dravonik::tray

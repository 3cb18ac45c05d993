// The tray on Linux: a QSystemTrayIcon with a QMenu on the process's QApplication, served by an event loop of its own.
#include <QAction>
#include <QApplication>
#include <QEventLoop>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "ui/qt/application.h"
#include "ui/tray.h"

namespace dravonik::tray {
namespace {

class QtFacility : public Facility {
 public:
  Result<> Run(const std::function<void()>& onReady, const std::function<void()>& onExit) override {
    auto application = ui::qt::Application();
    if (!application) return Wrap(application.error(), "no system tray");
    if (!QSystemTrayIcon::isSystemTrayAvailable())
      log::Print("⚠️  Skrivebordet har ingen system tray lige nu; ikonet vises, når den kommer");

    QEventLoop loop;
    QMenu menu;
    menu.setToolTipsVisible(true);
    // A child of the application, so that the desktop's tray protocol has it for as long as it lives.
    QSystemTrayIcon icon(*application);
    menu_ = &menu;
    icon_ = &icon;
    onReady();
    icon.setContextMenu(&menu);
    icon.show();
    // Quit is asked for from the click loop's thread: the loop looks for the request on its own thread, so no call
    // crosses threads inside Qt.
    QTimer quitCheck;
    QObject::connect(&quitCheck, &QTimer::timeout, &loop, [this, &loop] {
      if (quitRequested()) loop.quit();
    });
    quitCheck.start(50);
    if (!quitRequested()) loop.exec();
    quitCheck.stop();
    icon.hide();
    menu_ = nullptr;
    icon_ = nullptr;
    onExit();
    return {};
  }

  void SetIcon(std::span<const std::uint8_t> ico) override {
    auto pixels = DecodeIcon(ico);
    if (!pixels) {
      log::Printf("⚠️  Ugyldigt tray ikon: {}", pixels.error());
      return;
    }
    const QImage image(pixels->rgba.data(), pixels->width, pixels->height, pixels->width * 4, QImage::Format_RGBA8888);
    icon_->setIcon(QIcon(QPixmap::fromImage(image.copy())));
  }

  void SetTooltip(const std::string& text) override { icon_->setToolTip(QString::fromStdString(text)); }

  ItemID AddMenuItem(const std::string& title, const std::string& tooltip, std::function<void()> clicked) override {
    QAction* action = menu_->addAction(QString::fromStdString(title));
    action->setToolTip(QString::fromStdString(tooltip));
    if (clicked) QObject::connect(action, &QAction::triggered, action, [clicked = std::move(clicked)] { clicked(); });
    actions_.push_back(action);
    return static_cast<ItemID>(actions_.size() - 1);
  }

  void DisableItem(ItemID item) override { actions_.at(static_cast<std::size_t>(item))->setEnabled(false); }

  void AddSeparator() override { menu_->addSeparator(); }

  void Quit() override {
    std::lock_guard lock(mutex_);
    quitRequested_ = true;
  }

 private:
  bool quitRequested() {
    std::lock_guard lock(mutex_);
    return quitRequested_;
  }

  std::mutex mutex_;  // guards the quit request, made from other threads
  bool quitRequested_ = false;
  // The rest belongs to the facility's thread.
  QMenu* menu_ = nullptr;
  QSystemTrayIcon* icon_ = nullptr;
  std::vector<QAction*> actions_;
};

}  // namespace

std::unique_ptr<Facility> NewFacility() { return std::make_unique<QtFacility>(); }

}  // namespace dravonik::tray

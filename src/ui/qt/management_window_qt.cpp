// The management window in Qt Widgets: the window's content, its dialogs and the dark theme as the application's
// palette and style sheet.
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEventLoop>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPalette>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleFactory>
#include <QVBoxLayout>
#include <QWidget>

#include "app/version.h"
#include "base/format.h"
#include "ui/qt/application.h"
#include "ui/qt/post.h"
#include "ui/window/theme.h"
#include "ui/window/window_toolkit.h"

namespace dravonik::ui {
namespace {

QString text(const std::string& utf8) { return QString::fromStdString(utf8); }

// Qt has no error colour of its own: the red of the default look's error texts.
constexpr Rgba kDefaultError{244, 67, 54, 255};

// A name that the theme lacks gives a default Rgba, except "error", which falls back to the red
// above.
Rgba themeColor(std::string_view name) {
  return darkTheme::Color(name, ThemeVariant::Dark).value_or(name == "error" ? kDefaultError : Rgba{});
}

QColor qcolor(std::string_view name) {
  const Rgba c = themeColor(name);
  return QColor(c.red, c.green, c.blue, c.alpha);
}

// The alpha is written as a number from 0 to 255, as Qt style sheets accept it, not as a CSS
// fraction: kDefaultError would become rgba(244, 67, 54, 255).
std::string css(std::string_view name) {
  const Rgba c = themeColor(name);
  return fmt::format("rgba({}, {}, {}, {})", c.red, c.green, c.blue, c.alpha);
}

// Cuts off any fraction, and gives 0 for a size that the theme does not have.
int themeSize(std::string_view name) { return static_cast<int>(darkTheme::Size(name).value_or(0)); }

// The theme for the whole application: the palette for what paints from it, the style sheet for the buttons, fields
// and progress bars, whose colours the platform style would otherwise choose.
void installTheme(QApplication& application) {
  // Fusion paints from the palette, where a native style could ignore parts of it.
  QApplication::setStyle(QStyleFactory::create("Fusion"));
  QPalette palette;
  palette.setColor(QPalette::Window, qcolor("background"));
  palette.setColor(QPalette::WindowText, qcolor("foreground"));
  palette.setColor(QPalette::Base, qcolor("inputBackground"));
  palette.setColor(QPalette::AlternateBase, qcolor("menuBackground"));
  palette.setColor(QPalette::Text, qcolor("foreground"));
  palette.setColor(QPalette::Button, qcolor("button"));
  palette.setColor(QPalette::ButtonText, qcolor("foreground"));
  palette.setColor(QPalette::Highlight, qcolor("primary"));
  palette.setColor(QPalette::HighlightedText, qcolor("foreground"));
  palette.setColor(QPalette::PlaceholderText, qcolor("placeholder"));
  palette.setColor(QPalette::ToolTipBase, qcolor("overlayBackground"));
  palette.setColor(QPalette::ToolTipText, qcolor("foreground"));
  palette.setColor(QPalette::Link, qcolor("primary"));
  palette.setColor(QPalette::Shadow, qcolor("shadow"));
  // The calls above, without a colour group, set all groups at once, so this one for disabled
  // buttons must follow them or it would be overwritten.
  palette.setColor(QPalette::Disabled, QPalette::Button, qcolor("disabledButton"));
  QApplication::setPalette(palette);
  QFont font = QApplication::font();
  font.setPixelSize(themeSize("text"));
  QApplication::setFont(font);
  const int padding = themeSize("padding");
  // Doubled braces are literal braces for the formatter. The importance selectors match the
  // property set on each button. They weigh as much as the plain hover rule and come later, so
  // they win over it: "high" needs a hover rule of its own, and "danger" keeps its colour under
  // the pointer.
  application.setStyleSheet(text(fmt::format(
      "QPushButton {{ background-color: {button}; color: {fg}; border: none; border-radius: 4px; padding: {pad}px; }}"
      "QPushButton:hover {{ background-color: {hover}; }}"
      "QPushButton:disabled {{ background-color: {disabled}; }}"
      "QPushButton[importance=\"high\"] {{ background-color: {primary}; }}"
      "QPushButton[importance=\"high\"]:hover {{ background-color: {hover}; }}"
      "QPushButton[importance=\"danger\"] {{ background-color: {error}; }}"
      "QLineEdit {{ background-color: {input}; color: {fg}; border: 1px solid {border}; border-radius: 4px;"
      " padding: 4px; }}"
      "QProgressBar {{ background-color: {input}; border: none; border-radius: 4px; min-height: 8px; }}"
      "QProgressBar::chunk {{ background-color: {primary}; }}"
      "QScrollBar {{ background-color: {input}; }} QScrollBar::handle {{ background-color: {scroll}; }}"
      "QMenu {{ background-color: {menu}; }}",
      fmt::arg("button", css("button")), fmt::arg("fg", css("foreground")), fmt::arg("hover", css("hover")),
      fmt::arg("disabled", css("disabledButton")), fmt::arg("primary", css("primary")), fmt::arg("error", css("error")),
      fmt::arg("input", css("inputBackground")), fmt::arg("border", css("inputBorder")),
      fmt::arg("scroll", css("scrollBar")), fmt::arg("menu", css("menuBackground")), fmt::arg("pad", padding))));
}

// A plain frame line is drawn in the widget's text colour, so the style sheet sets `color` and not
// a border.
QFrame* separatorLine(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  line->setStyleSheet(text(fmt::format("color: {};", css("inputBorder"))));
  return line;
}

// The words must match the importance selectors in installTheme. "normal" matches none of them,
// which leaves the button with the base rule.
const char* importanceName(Importance importance) {
  switch (importance) {
    case Importance::High:
      return "high";
    case Importance::Danger:
      return "danger";
    case Importance::Normal:
      break;
  }
  return "normal";
}

// Turns the close event into two hooks, so that QtWindow can tell its caller and end its own loop
// without being a QWidget itself.
class MainWindow final : public QWidget {
 public:
  // Set by Run for the time of its loop only; empty otherwise.
  std::function<void()> closing;
  // Set once in QtWindow's constructor, where it ends the loop that Run waits in.
  std::function<void()> closed;

 protected:
  void closeEvent(QCloseEvent* event) override {
    event->accept();
    // The caller's hook comes first, while Run is still in its loop; the second hook then makes
    // Run return.
    if (closing) closing();
    if (closed) closed();
  }
};

// Builds the fixed parts of the window once and lets the caller change the labels, the action
// buttons and the progress dialog afterwards. Run blocks in loop_, from which clicks reach the
// caller through pressed_. The message and login dialogs block in nested loops of their own, so
// posted calls can still run while one is open. Other threads reach the window through Post.
class QtWindow final : public WindowToolkit {
 public:
  QtWindow(QApplication& application, WindowLinks links) : links_(std::move(links)) {
    // The theme is in place before any child widget is made, so they all start with its font,
    // palette and style sheet.
    installTheme(application);
    window_.setObjectName("DravonikAgentWindow");
    window_.setWindowTitle("Dravonik Agent");
    window_.setFixedSize(450, 500);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      const QRect area = screen->availableGeometry();
      // Half of 450 by 500 is taken off the centre. On a free area of 1920 by 1040 at the origin
      // the centre is (959, 519), so the window goes to (734, 269).
      window_.move(area.center() - QPoint(225, 250));
    }
    // As the window's layout it makes the window the parent of the widgets added to it, which are
    // deleted with it.
    auto* content = new QVBoxLayout(&window_);
    const int padding = themeSize("padding");
    content->setContentsMargins(padding, padding, padding, padding);

    // Header.
    content->addSpacing(padding);
    auto* title = new QLabel(text("🖥️ Dravonik Agent"), &window_);
    title->setObjectName("title");
    title->setAlignment(Qt::AlignCenter);
    title->setStyleSheet(
        text(fmt::format("font-weight: bold; font-size: {}px; color: rgba({}, {}, {}, {});", themeSize("headingText"),
                         kTitleColor.red, kTitleColor.green, kTitleColor.blue, kTitleColor.alpha)));
    content->addWidget(title);
    auto* version = new QLabel(text(fmt::format("Version {}", AgentVersion)), &window_);
    version->setObjectName("version");
    version->setAlignment(Qt::AlignCenter);
    version->setStyleSheet(text(fmt::format("font-size: 12px; color: {};", css("placeholder"))));
    content->addWidget(version);
    content->addSpacing(padding);
    content->addWidget(separatorLine(&window_));

    // Status block.
    content->addWidget(separatorLine(&window_));
    // The three rows start without text; SetLabel fills them.
    user_ = statusRow(content, "user", QStyle::SP_DirHomeIcon, "avatar-default");
    service_ = statusRow(content, "service", QStyle::SP_ComputerIcon, "computer");
    status_ = statusRow(content, "status", QStyle::SP_MessageBoxInformation, "dialog-information");
    content->addWidget(separatorLine(&window_));

    // The action buttons have a layout of their own, so SetButtons can empty it without touching
    // the rest. The stretch below takes up the spare height and keeps the links at the bottom
    // however many buttons there are.
    buttons_ = new QVBoxLayout();
    buttons_->setSpacing(padding / 2);
    content->addLayout(buttons_);
    content->addStretch(1);

    // Link row.
    auto* linkRow = new QHBoxLayout();
    linkRow->addStretch(1);
    linkRow->addWidget(link("releases", "GitHub Releases", links_.releasesURL));
    linkRow->addWidget(new QLabel("  |  ", &window_));
    linkRow->addWidget(link("dashboard", "Web Dashboard", links_.dashboardURL));
    linkRow->addStretch(1);
    content->addLayout(linkRow);

    // Connected for the window's whole life, unlike the closing hook, since each Run depends on it
    // to return after a close.
    window_.closed = [this] { loop_.quit(); };
  }

  // Blocks until the window is closed or Quit is called. Both callbacks are copied and held only
  // for that time.
  void Run(const std::function<void(Action)>& pressed, const std::function<void()>& closing) override {
    pressed_ = pressed;
    window_.closing = closing;
    window_.show();
    window_.raise();
    window_.activateWindow();
    loop_.exec();
    // The callbacks may refer to objects that end soon after Run returns, so neither is kept.
    window_.closing = nullptr;
    // After Quit the window is still on screen, because no close event has come; after a close
    // this changes nothing.
    window_.hide();
    pressed_ = nullptr;
  }

  void SetLabel(Label label, const std::string& value) override {
    // Any label other than User and Service goes to the status row.
    QLabel* target = label == Label::User ? user_ : label == Label::Service ? service_ : status_;
    target->setText(text(value));
  }

  void SetButtons(const std::vector<ButtonRow>& rows) override {
    // The pressed button may be among those replaced: they go once its click has returned.
    while (QLayoutItem* item = buttons_->takeAt(0)) {
      if (QWidget* widget = item->widget()) {
        // Hidden at once, because deleteLater acts only when control is back in the event loop;
        // until then the old button would show among the new ones.
        widget->hide();
        widget->deleteLater();
      }
      // takeAt hands the item to the caller, and deleting it does not delete the widget it held.
      delete item;
    }
    for (const ButtonRow& row : rows) {
      if (row.separator) {
        buttons_->addWidget(separatorLine(&window_));
        continue;
      }
      auto* button = new QPushButton(text(row.label), &window_);
      button->setObjectName("action");
      // Set before the button is first shown: a style sheet does not look at a property again when
      // it changes later.
      button->setProperty("importance", importanceName(row.importance));
      button->setCursor(Qt::PointingHandCursor);
      // The action is copied into the closure, because `rows` belongs to the caller and may be
      // gone when the click comes. Outside Run pressed_ is empty and a click does nothing.
      QObject::connect(button, &QPushButton::clicked, &window_, [this, action = row.action] {
        if (pressed_) pressed_(action);
      });
      buttons_->addWidget(button);
    }
  }

  void ShowProgress(const std::string& title) override {
    // At most one progress dialog exists; a second call replaces the first.
    CloseProgress();
    // CustomizeWindowHint with only the title hint leaves out the close button.
    progress_ = new QDialog(&window_, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    progress_->setObjectName("progress");
    progress_->setWindowTitle(text(title));
    progress_->setModal(true);
    auto* layout = new QVBoxLayout(progress_);
    auto* heading = new QLabel(text(title), progress_);
    heading->setObjectName("heading");
    layout->addWidget(heading);
    bar_ = new QProgressBar(progress_);
    // An empty range shows a busy bar without a value, until SetProgress gives it one.
    bar_->setRange(0, 0);
    bar_->setTextVisible(false);
    bar_->setMinimumWidth(260);
    layout->addWidget(bar_);
    // open returns at once, unlike exec, so the caller can go on with the work that the dialog
    // reports.
    progress_->open();
  }

  void SetProgress(double fraction) override {
    if (bar_ == nullptr) return;
    // Leaves the busy state on the first call. The bar counts in thousandths: 0.375 becomes 375,
    // and 1.7 is clamped to 1000.
    bar_->setRange(0, 1000);
    bar_->setValue(static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 1000));
  }

  // Does nothing without an open dialog, so it may be called repeatedly. The bar is a child of the
  // dialog and goes with it, hence both pointers are cleared together.
  void CloseProgress() override {
    if (progress_ == nullptr) return;
    progress_->hide();
    progress_->deleteLater();
    progress_ = nullptr;
    bar_ = nullptr;
  }

  void ShowError(const std::string& message) override {
    QMessageBox box(QMessageBox::Critical, "Fejl", text(message), QMessageBox::Ok, &window_);
    // Blocks until the user closes the box; events for the other widgets and posted calls are
    // still handled meanwhile.
    box.exec();
  }

  void ShowInformation(const std::string& title, const std::string& message) override {
    QMessageBox box(QMessageBox::Information, text(title), text(message), QMessageBox::Ok, &window_);
    box.exec();
  }

  // True only for a click on "Ja"; closing the box with Escape counts as no.
  bool Confirm(const std::string& title, const std::string& message) override {
    QMessageBox box(QMessageBox::Question, text(title), text(message), QMessageBox::NoButton, &window_);
    QPushButton* yes = box.addButton("Ja", QMessageBox::YesRole);
    box.addButton("Nej", QMessageBox::NoRole);
    box.exec();
    // Buttons added by text have no standard result code, so the clicked one is compared by
    // pointer.
    return box.clickedButton() == yes;
  }

  // Returns the two fields as typed, even when empty, or none when the dialog is cancelled or
  // closed. The dialog lives on the stack and takes its child widgets with it.
  std::optional<LoginInput> AskLogin() override {
    QDialog dialog(&window_);
    dialog.setObjectName("login");
    dialog.setWindowTitle("Log ind");
    dialog.setFixedSize(350, 200);
    auto* layout = new QVBoxLayout(&dialog);
    auto* form = new QFormLayout();
    auto* email = new QLineEdit(&dialog);
    email->setObjectName("email");
    email->setPlaceholderText(text(links_.emailPlaceholder));
    auto* password = new QLineEdit(&dialog);
    password->setObjectName("password");
    password->setEchoMode(QLineEdit::Password);
    password->setPlaceholderText("Adgangskode");
    form->addRow("Email", email);
    form->addRow("Adgangskode", password);
    layout->addLayout(form);
    auto* buttons = new QDialogButtonBox(&dialog);
    QPushButton* cancel = buttons->addButton("Annuller", QDialogButtonBox::RejectRole);
    cancel->setObjectName("cancel");
    QPushButton* confirm = buttons->addButton("Log ind", QDialogButtonBox::AcceptRole);
    confirm->setObjectName("confirm");
    confirm->setProperty("importance", "high");
    confirm->setDefault(true);
    // The box turns the role of the clicked button into accepted or rejected, which ends exec with
    // the matching result.
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    email->setFocus();
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return LoginInput{email->text().toStdString(), password->text().toStdString()};
  }

  // Queued for the GUI thread even when called from it, so `f` does not run before Post returns.
  // Calls still waiting when the window is destroyed are dropped.
  void Post(std::function<void()> f) override { qt::PostTo(&window_, std::move(f)); }

  // Ends Run without a close event, so the closing callback is not called. Before Run has entered
  // its loop this has no effect.
  void Quit() override { loop_.quit(); }

 private:
  QLabel* statusRow(QVBoxLayout* content, const char* name, QStyle::StandardPixmap fallback, const char* themeIcon) {
    auto* row = new QHBoxLayout();
    auto* icon = new QLabel(&window_);
    const int side = themeSize("iconInline");
    // The desktop's icon theme comes first; the style's built-in picture is used when the theme
    // lacks that name.
    const QIcon picture = QIcon::fromTheme(themeIcon, window_.style()->standardIcon(fallback));
    icon->setPixmap(picture.pixmap(side, side));
    icon->setFixedSize(side, side);
    row->addWidget(icon);
    auto* label = new QLabel(&window_);
    label->setObjectName(name);
    // The stretch gives the text all the width that the fixed icon leaves.
    row->addWidget(label, 1);
    content->addLayout(row);
    return label;
  }

  QLabel* link(const char* name, const char* title, const std::string& url) {
    auto* label = new QLabel(&window_);
    label->setObjectName(name);
    // Without an address the title stays as plain text, so the row keeps its shape but has nothing
    // to click.
    if (url.empty()) {
      label->setText(title);
    } else {
      label->setText(text(fmt::format("<a href=\"{}\" style=\"color: {};\">{}</a>", url, css("primary"), title)));
      // Qt opens the address itself, so no click handler is needed.
      label->setOpenExternalLinks(true);
    }
    return label;
  }

  WindowLinks links_;
  // Owns the widgets and the button layout that the pointers below refer to, so none of them is
  // deleted here.
  MainWindow window_;
  QLabel* user_ = nullptr;
  QLabel* service_ = nullptr;
  QLabel* status_ = nullptr;
  QVBoxLayout* buttons_ = nullptr;
  // Null while no progress is shown, as is bar_; SetProgress and CloseProgress rely on that.
  QDialog* progress_ = nullptr;
  QProgressBar* bar_ = nullptr;
  // The loop of Run, ended by the closed hook or by Quit.
  QEventLoop loop_;
  std::function<void(Action)> pressed_;
};

}  // namespace

// Passes on the error when there is no QApplication, before any widget is made. The toolkit does
// not own the QApplication, which has to outlive it.
Result<std::unique_ptr<WindowToolkit>> NewWindowToolkit(const WindowLinks& links) {
  auto application = qt::Application();
  if (!application) return std::unexpected(application.error());
  return std::make_unique<QtWindow>(**application, links);
}

}  // namespace dravonik::ui

// The Qt side of the management window's driver: the window and its widgets found by their object names, dialogs among
// the visible top-level widgets, colours read from what the widgets paint. Every look at a widget runs on the GUI
// thread as a queued call; queries wait for their answer, actions do not.
#include <QApplication>
#include <QCursor>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

#include "driven_program.h"
#include "driven_program_qt.h"
#include "management_window_driver.h"

namespace dravonik::test::management_window {
namespace {

// A hidden window counts as absent, and the operations then answer with an error or do nothing.
QWidget* mainWindow() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->objectName() == "DravonikAgentWindow" && widget->isVisible()) return widget;
  }
  return nullptr;
}

// The dialog on top: a message box before the sign-in form before a progress dialog.
QDialog* topDialog() {
  // Starting from rank 0, the highest rank wins and the first of equals stays. With a progress
  // dialog (1) and a message box (3) open, the box is chosen whatever their order in the list.
  QDialog* found = nullptr;
  int rank = 0;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* dialog = qobject_cast<QDialog*>(widget);
    if (dialog == nullptr || !dialog->isVisible()) continue;
    // A dialog that is neither a message box nor named "login" counts as progress.
    // describeDialog() sorts them in the same way, so a new kind of dialog needs a case in both.
    const int mine = qobject_cast<QMessageBox*>(dialog) != nullptr ? 3 : dialog->objectName() == "login" ? 2 : 1;
    if (mine > rank) {
      found = dialog;
      rank = mine;
    }
  }
  return found;
}

// Red, green, blue and alpha from 0 to 255, the same four numbers as on the Win32 side.
nlohmann::json colourAt(const QImage& image, int x, int y) {
  const QColor c = image.pixelColor(x, y);
  return {c.red(), c.green(), c.blue(), c.alpha()};
}

// A button's colour, read a few pixels inside its left edge, clear of its text.
nlohmann::json buttonColour(QPushButton* button) { return colourAt(button->grab().toImage(), 5, button->height() / 2); }

// Compares the whole text exactly and skips hidden buttons, as the window may keep buttons that do
// not apply at the moment.
QPushButton* actionButton(const std::string& text) {
  QWidget* window = mainWindow();
  if (window == nullptr) return nullptr;
  for (QPushButton* button : window->findChildren<QPushButton*>("action")) {
    if (button->isVisible() && button->text().toStdString() == text) return button;
  }
  return nullptr;
}

nlohmann::json describeDialog(QDialog* dialog) {
  nlohmann::json described = {{"title", dialog->windowTitle().toStdString()}};
  nlohmann::json buttons = nlohmann::json::array();
  // The search goes through all levels, which is needed for a message box, whose buttons sit in a
  // button box of their own. Hidden ones cannot be pressed and are left out.
  for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
    if (button->isVisible()) buttons.push_back(button->text().toStdString());
  }
  described["buttons"] = buttons;
  if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
    described["kind"] = "message";
    described["text"] = box->text().toStdString();
    // A warning and a box without an icon both stay "other" here.
    std::string icon = "other";
    if (box->icon() == QMessageBox::Critical) icon = "error";
    if (box->icon() == QMessageBox::Information) icon = "information";
    if (box->icon() == QMessageBox::Question) icon = "question";
    described["icon"] = icon;
  } else if (dialog->objectName() == "login") {
    described["kind"] = "login";
    described["size"] = {dialog->width(), dialog->height()};
    // The form's fields carry the same object names that Type() takes as its field.
    auto* email = dialog->findChild<QLineEdit*>("email");
    auto* password = dialog->findChild<QLineEdit*>("password");
    described["email_placeholder"] = email->placeholderText().toStdString();
    described["password_placeholder"] = password->placeholderText().toStdString();
    described["password_masked"] = password->echoMode() == QLineEdit::Password;
  } else {
    described["kind"] = "progress";
    described["text"] = dialog->findChild<QLabel*>("heading")->text().toStdString();
    auto* bar = dialog->findChild<QProgressBar*>();
    // A maximum of 0 is Qt's sign for a bar that shows activity without an amount. It must be
    // tested before dividing; otherwise the value is a share, such as 30 of 120 giving 0.25.
    described["endless"] = bar->maximum() == 0;
    described["value"] = bar->maximum() == 0 ? 0.0 : static_cast<double>(bar->value()) / bar->maximum();
  }
  return described;
}

}  // namespace

nlohmann::json State() {
  // The whole picture is taken in one call on the GUI thread, so labels, buttons and dialog belong
  // together. The two labels are polished before their fonts are read, because a style sheet's
  // font is applied only then. The background is read near the bottom left corner: in a picture
  // 400 pixels high, at row 398.
  return WaitOnGuiThread(
      [] -> nlohmann::json {
        QWidget* window = mainWindow();
        if (window == nullptr) return {{"error", "no window"}};
        nlohmann::json labels;
        for (const char* name : {"title", "version", "user", "service", "status", "releases", "dashboard"}) {
          // Each name here must be the object name of a label in the window, and is also its key
          // in the answer.
          labels[name] = window->findChild<QLabel*>(name)->text().toStdString();
        }
        auto* title = window->findChild<QLabel*>("title");
        auto* version = window->findChild<QLabel*>("version");
        title->ensurePolished();
        version->ensurePolished();
        nlohmann::json buttons = nlohmann::json::array();
        for (QPushButton* button : window->findChildren<QPushButton*>("action")) {
          // A hidden button would still give a colour when grabbed, so it has to be left out
          // explicitly.
          if (!button->isVisible()) continue;
          // Widgets are found in the order of the object tree, not of the layout. The position
          // within the window is what the sort below uses to list them from top to bottom.
          buttons.push_back({{"text", button->text().toStdString()},
                             {"importance", button->property("importance").toString().toStdString()},
                             {"y", button->mapTo(window, QPoint(0, 0)).y()},
                             {"colour", buttonColour(button)}});
        }
        std::sort(buttons.begin(), buttons.end(),
                  [](const nlohmann::json& a, const nlohmann::json& b) { return a["y"] < b["y"]; });
        const QImage picture = window->grab().toImage();
        QDialog* dialog = topDialog();
        return {{"title", window->windowTitle().toStdString()},
                {"size", {window->width(), window->height()}},
                {"resizable", window->minimumSize() != window->maximumSize()},
                {"labels", labels},
                {"title_font", {{"pixels", title->font().pixelSize()}, {"bold", title->font().bold()}}},
                {"version_font", {{"pixels", version->font().pixelSize()}}},
                {"text_pixels", QApplication::font().pixelSize()},
                {"buttons", buttons},
                {"background", colourAt(picture, 2, picture.height() - 2)},
                {"dialog", dialog != nullptr ? describeDialog(dialog) : nlohmann::json(nullptr)}};
      },
      10);
}

nlohmann::json Press(const std::string& text) {
  // The search waits for its answer, so that a missing button is reported at once; the click
  // itself is queued separately.
  const nlohmann::json found = OnGuiThread([text] -> nlohmann::json {
    QWidget* window = mainWindow();
    if (window == nullptr) return {{"error", "no window"}};
    for (QPushButton* button : window->findChildren<QPushButton*>("action")) {
      if (button->isVisible() && button->text().toStdString() == text) {
        // The click may open a modal dialog whose loop runs inside it: it runs later, and nothing waits for it.
        PostToGuiThread([button] { button->click(); });
        // Tells that the button was found and its click queued. A disabled button is found too,
        // but its click does nothing.
        return {{"pressed", text}};
      }
    }
    return {{"error", "no button " + text}};
  });
  return found;
}

// Moves the pointer, waits until the button has noticed it, reads the colour and moves the pointer
// away again.
nlohmann::json Hover(const std::string& text, double timeoutSeconds) {
  const nlohmann::json moved = OnGuiThread([text] -> nlohmann::json {
    QPushButton* button = actionButton(text);
    if (button == nullptr) return {{"error", "no button " + text}};
    QCursor::setPos(button->mapToGlobal(QPoint(button->width() / 2, button->height() / 2)));
    return {{"moved", true}};
  });
  // Without a button the pointer was not moved, so there is nothing to wait for or to put back.
  if (moved.contains("error")) return moved;
  // Moving the pointer does not change the button at once: Qt must first process the enter event.
  // underMouse() tells when that has happened, and only then is the colour the one for hovering.
  // The button is looked up again by its text in case it was replaced meanwhile.
  nlohmann::json colour = WaitOnGuiThread(
      [text] -> nlohmann::json {
        QPushButton* button = actionButton(text);
        if (button == nullptr || !button->underMouse()) return {{"error", "the pointer is not over " + text}};
        return {{"colour", buttonColour(button)}};
      },
      timeoutSeconds);
  // Done after a failed wait too, so that a later State() does not find a button in its hover
  // colour.
  OnGuiThread([] -> nlohmann::json {
    QCursor::setPos(0, 0);
    return {};
  });
  return colour;
}

nlohmann::json Dialog(const std::string& title, double timeoutSeconds) {
  return WaitOnGuiThread(
      [title] -> nlohmann::json {
        QDialog* dialog = topDialog();
        if (dialog == nullptr) return {{"error", "no dialog"}};
        if (!title.empty() && dialog->windowTitle().toStdString() != title) {
          return {{"error", "the dialog on top is " + dialog->windowTitle().toStdString()}};
        }
        return describeDialog(dialog);
      },
      timeoutSeconds);
}

nlohmann::json NoDialog(double timeoutSeconds) {
  // A dialog still open is the error that keeps the wait going; its title is in the answer if the
  // time runs out.
  return WaitOnGuiThread(
      [] -> nlohmann::json {
        if (QDialog* dialog = topDialog()) return {{"error", "dialog open: " + dialog->windowTitle().toStdString()}};
        return {{"dialogs", 0}};
      },
      timeoutSeconds);
}

nlohmann::json Type(const std::string& field, const std::string& text) {
  // The field is sought in the dialog on top. With a message box over the sign-in form that is the
  // box, so the form's fields are reported as missing until the box is answered.
  return OnGuiThread([field, text] -> nlohmann::json {
    QDialog* dialog = topDialog();
    auto* edit = dialog != nullptr ? dialog->findChild<QLineEdit*>(QString::fromStdString(field)) : nullptr;
    if (edit == nullptr) return {{"error", "no field " + field}};
    edit->setText(QString::fromStdString(text));
    return {{"typed", field}};
  });
}

nlohmann::json Answer(const std::string& text) {
  return OnGuiThread([text] -> nlohmann::json {
    QDialog* dialog = topDialog();
    if (dialog == nullptr) return {{"error", "no dialog"}};
    for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
      // The text must match exactly, as it stands in the "buttons" list of Dialog().
      if (button->isVisible() && button->text().toStdString() == text) {
        // The click may close this dialog or open the next one with a loop of its own, so it is
        // queued and runs after this search has answered.
        PostToGuiThread([button] { button->click(); });
        return {{"answered", text}};
      }
    }
    return {{"error", "no button " + text + " in " + dialog->windowTitle().toStdString()}};
  });
}

nlohmann::json Close() {
  // The window is looked up when the call runs; if it is gone by then nothing happens, and the
  // answer is the same.
  PostToGuiThread([] {
    if (QWidget* window = mainWindow()) window->close();
  });
  return {{"closed", true}};
}

}  // namespace dravonik::test::management_window

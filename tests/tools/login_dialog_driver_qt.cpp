// The Qt side of the sign-in dialog's driver: the dialog's window and controls found by their object names, message
// boxes among the visible top-level widgets. Every look at a widget runs on the GUI thread as a queued call; queries
// wait for their answer (with a time-out, as the GUI thread may be gone), actions do not.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QWidget>

#include "driven_program.h"
#include "driven_program_qt.h"
#include "login_dialog_driver.h"

namespace dravonik::test::login_dialog {
namespace {

// topLevelWidgets() also lists hidden widgets, so a dialog that is made but not yet shown, or
// already closed, counts as absent. The callers run this on the GUI thread and look the window up
// anew each time instead of keeping a pointer that could outlive it.
QWidget* dialogWindow() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->objectName() == "DravonikAgentLogin" && widget->isVisible()) return widget;
  }
  return nullptr;
}

// Takes the first visible message box whatever its parent, so a box counts even when the dialog
// does not own it.
QMessageBox* messageBox() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (auto* box = qobject_cast<QMessageBox*>(widget); box != nullptr && box->isVisible()) return box;
  }
  return nullptr;
}

// Left, top, width, height, in the same order as the Win32 side gives them.
nlohmann::json rectangle(const QRect& rect) { return {rect.x(), rect.y(), rect.width(), rect.height()}; }

// Must run on the GUI thread. Box() calls it inside its own queued call, so the box and the fields
// are read in one turn of that thread and belong to the same moment.
nlohmann::json stateOf(QWidget* dialog) {
  return {{"email", dialog->findChild<QLineEdit*>("email")->text().toStdString()},
          {"password", dialog->findChild<QLineEdit*>("password")->text().toStdString()},
          {"status", dialog->findChild<QLabel*>("status")->text().toStdString()},
          {"button_enabled", dialog->findChild<QPushButton*>("signIn")->isEnabled()},
          {"box", messageBox() != nullptr}};
}

}  // namespace

nlohmann::json Window(double timeoutSeconds) {
  // An object with "error" stands for "not yet" while the wait lasts. The direct children suffice,
  // as the widgets inside a control are not part of the dialog's layout.
  return WaitOnGuiThread(
      [] -> nlohmann::json {
        QWidget* dialog = dialogWindow();
        if (dialog == nullptr) return {{"error", "no sign-in window"}};
        nlohmann::json controls = nlohmann::json::array();
        for (QWidget* child : dialog->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
          // A child's geometry is relative to its parent, so these rectangles are in the dialog's
          // coordinates, while the dialog's own rectangle below is on the screen.
          nlohmann::json described = {{"name", child->objectName().toStdString()},
                                      {"class", child->metaObject()->className()},
                                      {"rect", rectangle(child->geometry())}};
          // A child that is neither label, button nor field keeps no "text" entry at all.
          if (auto* label = qobject_cast<QLabel*>(child)) described["text"] = label->text().toStdString();
          if (auto* button = qobject_cast<QPushButton*>(child)) described["text"] = button->text().toStdString();
          if (auto* edit = qobject_cast<QLineEdit*>(child)) {
            described["text"] = edit->text().toStdString();
            // text() gives the real characters even when the field shows dots, so masking has to
            // be reported separately.
            described["masked"] = edit->echoMode() == QLineEdit::Password;
          }
          controls.push_back(described);
        }
        QWidget* focus = dialog->focusWidget();
        return {{"class", dialog->objectName().toStdString()},
                {"title", dialog->windowTitle().toStdString()},
                {"rect", rectangle(dialog->geometry())},
                {"controls", controls},
                {"focus", focus != nullptr ? focus->objectName().toStdString() : ""}};
      },
      timeoutSeconds);
}

nlohmann::json Type(const std::string& field, const std::string& text) {
  // The strings are captured by value because the queued call may still run after the wait has
  // timed out and the caller's strings are gone. The field's name is used directly as the object
  // name, and setText replaces what was there.
  return OnGuiThread([field, text] -> nlohmann::json {
    QWidget* dialog = dialogWindow();
    auto* edit = dialog != nullptr ? dialog->findChild<QLineEdit*>(QString::fromStdString(field)) : nullptr;
    if (edit == nullptr) return {{"error", "no field " + field}};
    edit->setText(QString::fromStdString(text));
    return {{"typed", field}};
  });
}

nlohmann::json Click() {
  // Pressing the button may open a modal box whose loop runs inside the click: nothing waits for it.
  PostToGuiThread([] {
    if (QWidget* dialog = dialogWindow()) dialog->findChild<QPushButton*>("signIn")->click();
  });
  // This says that the press was queued, not that it had an effect: the dialog is looked up when
  // the call runs, and click() does nothing on a disabled button.
  return {{"clicked", true}};
}

nlohmann::json State() {
  // Looks once without waiting for the window to appear.
  return OnGuiThread([] -> nlohmann::json {
    QWidget* dialog = dialogWindow();
    if (dialog == nullptr) return {{"error", "no sign-in window"}};
    return stateOf(dialog);
  });
}

nlohmann::json Box(double timeoutSeconds) {
  // Both the box and the dialog must be visible, since the answer includes the dialog's state. A
  // question icon has no word of its own here and stays "other".
  return WaitOnGuiThread(
      [] -> nlohmann::json {
        QMessageBox* box = messageBox();
        QWidget* dialog = dialogWindow();
        if (box == nullptr || dialog == nullptr) return {{"error", "no message box"}};
        std::string icon = "other";
        if (box->icon() == QMessageBox::Warning) icon = "warning";
        if (box->icon() == QMessageBox::Critical) icon = "error";
        if (box->icon() == QMessageBox::Information) icon = "information";
        if (box->icon() == QMessageBox::NoIcon) icon = "none";
        return {{"title", box->windowTitle().toStdString()},
                {"text", box->text().toStdString()},
                {"icon", icon},
                {"state", stateOf(dialog)}};
      },
      timeoutSeconds);
}

// Looks for the box, presses its button, then waits until no box is visible.
nlohmann::json Ok(double timeoutSeconds) {
  const nlohmann::json found = OnGuiThread([] -> nlohmann::json {
    QMessageBox* box = messageBox();
    if (box == nullptr) return {{"error", "no message box"}};
    return {{"found", true}};
  });
  // Without this early return a missing box would pass for a pressed one, as the wait below
  // succeeds as soon as no box is visible.
  if (found.contains("error")) return found;
  // The box is looked up again because it may have gone since the first look. The press is queued
  // so that the driver's thread is free to watch for the box to vanish.
  PostToGuiThread([] {
    if (QMessageBox* box = messageBox()) box->button(QMessageBox::Ok)->click();
  });
  // Any visible message box keeps this waiting, so a second box opened straight after the first is
  // reported as "stayed".
  const nlohmann::json gone = WaitOnGuiThread(
      [] -> nlohmann::json {
        if (messageBox() != nullptr) return {{"error", "the message box stayed"}};
        return {{"pressed", "OK"}};
      },
      timeoutSeconds);
  return gone;
}

nlohmann::json Close() {
  // close() sends a close event that the dialog handles itself, just as for the close box.
  PostToGuiThread([] {
    if (QWidget* dialog = dialogWindow()) dialog->close();
  });
  return {{"closed", true}};
}

}  // namespace dravonik::test::login_dialog

// The sign-in dialog on Linux: the Windows dialog's window, texts and steps in Qt Widgets, or the same steps on the
// terminal when no display can be opened. The sign-in request runs on a worker thread while the button is disabled, so
// the window keeps painting and can be closed; the result comes back to the GUI thread as a queued call.
#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <thread>

#include "base/log.h"
#include "ui/login_dialog.h"
#include "ui/login_prompt.h"
#include "ui/qt/application.h"
#include "ui/qt/post.h"

namespace dravonik::ui {
namespace {

QString text(const std::string& utf8) { return QString::fromStdString(utf8); }

class LoginWindow final : public QWidget {
 public:
  explicit LoginWindow(auth::AuthConfig config) : config_(std::move(config)) {
    setObjectName("DravonikAgentLogin");
    setWindowTitle(text("🔐 Dravonik Agent - Login"));
    setFixedSize(380, 250);
    move(100, 100);
    place(new QLabel("Sign in to Dravonik", this), 20, 15, 340, 25)->setAlignment(Qt::AlignCenter);
    place(new QLabel("Email:", this), 20, 55, 340, 20);
    email_ = place(new QLineEdit(this), 20, 75, 340, 25);
    email_->setObjectName("email");
    place(new QLabel("Password:", this), 20, 110, 340, 20);
    password_ = place(new QLineEdit(this), 20, 130, 340, 25);
    password_->setObjectName("password");
    password_->setEchoMode(QLineEdit::Password);
    button_ = place(new QPushButton("Sign In", this), 120, 170, 140, 35);
    button_->setObjectName("signIn");
    button_->setDefault(true);
    status_ = place(new QLabel(this), 20, 215, 340, 20);
    status_->setObjectName("status");
    status_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    QObject::connect(button_, &QPushButton::clicked, this, [this] { signIn(); });
    // Enter in either field presses the button.
    for (QLineEdit* field : {email_, password_}) {
      QObject::connect(field, &QLineEdit::returnPressed, this, [this] {
        if (button_->isEnabled()) button_->click();
      });
    }
    email_->setFocus();
  }

  ~LoginWindow() override {
    if (worker_.joinable()) worker_.join();
  }

  LoginWindow(const LoginWindow&) = delete;
  LoginWindow& operator=(const LoginWindow&) = delete;

  // Shows the window and returns when it has closed.
  std::optional<auth::AuthResult> Run() {
    show();
    raise();
    activateWindow();
    loop_.exec();
    return result_;
  }

 protected:
  void closeEvent(QCloseEvent* event) override {
    event->accept();
    // A sign-in under way cannot be called back: the call returns once it has finished (see finish).
    if (worker_.joinable()) {
      closing_ = true;
      return;
    }
    loop_.quit();
  }

 private:
  template <typename Widget>
  static Widget* place(Widget* widget, int x, int y, int width, int height) {
    widget->setGeometry(x, y, width, height);
    return widget;
  }

  void showBox(QMessageBox::Icon icon, const std::string& message) {
    QMessageBox box(icon, "Dravonik Agent", text(message), QMessageBox::Ok, this);
    box.exec();
  }

  void signIn() {
    if (worker_.joinable()) return;
    const std::string email = email_->text().toStdString();
    const std::string password = password_->text().toStdString();
    if (email.empty() || password.empty()) {
      showBox(QMessageBox::Warning, "Please enter email and password");
      return;
    }
    status_->setText("Signing in...");
    button_->setEnabled(false);
    worker_ = std::thread([this, email, password] {
      auto result = auth::Login(config_.SupabaseURL, config_.AnonKey, email, password);
      qt::PostTo(this, [this, result = std::move(result)]() mutable { finish(std::move(result)); });
    });
  }

  void finish(Result<auth::AuthResult> result) {
    worker_.join();
    button_->setEnabled(true);
    if (closing_) {
      // Closed while signing in: a sign-in that succeeded has stored the credentials all the same.
      if (result && result->Success) result_ = *result;
      loop_.quit();
      return;
    }
    if (!result) {
      status_->setText("Connection error");
      showBox(QMessageBox::Critical, "Could not connect to server:\n" + result.error().text());
      return;
    }
    if (result->Success) {
      result_ = *result;
      status_->setText("Login successful!");
      hide();
      loop_.quit();
      return;
    }
    status_->setText(text(result->Message));
    showBox(QMessageBox::Warning, result->Message);
  }

  auth::AuthConfig config_;
  QLineEdit* email_ = nullptr;
  QLineEdit* password_ = nullptr;
  QPushButton* button_ = nullptr;
  QLabel* status_ = nullptr;
  QEventLoop loop_;
  std::thread worker_;
  bool closing_ = false;
  std::optional<auth::AuthResult> result_;
};

}  // namespace

std::optional<auth::AuthResult> ShowLoginDialog(const std::string& supabaseURL, const std::string& anonKey) {
  const auto application = qt::Application();
  if (!application) {
    log::Printf("⚠️  Sign-in window unavailable ({}): signing in on the terminal", application.error().text());
    return PromptForLogin(supabaseURL, anonKey);
  }
  LoginWindow window({.SupabaseURL = supabaseURL, .AnonKey = anonKey});
  return window.Run();
}

}  // namespace dravonik::ui

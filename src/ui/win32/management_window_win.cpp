// The management window on Windows: a plain window of the user-interface functions. The buttons are owner-drawn in the
// theme's colours (the system draws push buttons in its own), the window and its labels painted on the theme's
// background; message boxes are the system's. Calls from other threads arrive as posted messages.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/version.h"
#include "base/format.h"
#include "platform/windows/strings_win.h"
#include "ui/win32/window_text_win.h"
#include "ui/window/theme.h"
#include "ui/window/window_toolkit.h"

namespace dravonik::ui {
namespace {

using platform::Widen;

// Create registers each of these classes with its own window procedure; the names need only be
// distinct within the process.
constexpr wchar_t kWindowClass[] = L"DravonikAgentWindow";
constexpr wchar_t kLoginClass[] = L"DravonikAgentLoginForm";
constexpr wchar_t kProgressClass[] = L"DravonikAgentProgress";

// The message's lParam is a heap-allocated std::function made by Post. Whoever takes the message
// off the queue has to delete it.
constexpr UINT kPostMessage = WM_APP + 1;
constexpr UINT_PTR kHoverTimer = 1;
constexpr UINT_PTR kProgressTimer = 2;

// The size of the client area; Create adds the frame and caption around it.
constexpr int kWidth = 450;
constexpr int kHeight = 500;

// Control identifiers: the labels and the links; the buttons count up from kFirstButton.
enum : int {
  kTitleId = 10,
  kVersionId,
  kUserId,
  kServiceId,
  kStatusId,
  kSeparatorId,
  kReleasesId,
  kBarId,
  kDashboardId,
  kEmailId,
  kPasswordId,
  kCancelId,
  kConfirmId,
  kHeadingId,
  // A button's identifier is this number plus its index in buttons_, so the fixed identifiers
  // above must stay below 100.
  kFirstButton = 100
};

// The Windows default look has no error colour: the red of its error texts.
constexpr Rgba kDefaultError{244, 67, 54, 255};

// Looks the name up in the dark variant of the theme. A name the theme lacks yields kDefaultError
// for "error" and a default Rgba for anything else; the alpha part is dropped, as COLORREF has no
// opacity.
COLORREF colour(std::string_view name) {
  const Rgba c = darkTheme::Color(name, ThemeVariant::Dark).value_or(name == "error" ? kDefaultError : Rgba{});
  return RGB(c.red, c.green, c.blue);
}

// Fractions are cut off, and a name the theme lacks counts as 0, which collapses the spacing built
// on it rather than failing.
int size(std::string_view name) { return static_cast<int>(darkTheme::Size(name).value_or(0)); }

// The negative height asks for a character height in pixels; a positive one would be taken as the
// cell height, with the internal leading included. The caller owns the font and has to delete it.
HFONT makeFont(int pixels, bool bold) {
  return CreateFontW(-pixels, 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                     OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, L"Segoe UI");
}

// Ties a button's window to the row it was made from, so that drawing can find the importance and
// a click can find the action.
struct Button {
  HWND window = nullptr;
  ButtonRow row;
};

// The toolkit on plain windows. The main window, the sign-in form and the progress window each
// keep a pointer to this object in their user data, through which the static procedures reach the
// shared state. Create has to succeed before the other methods are used. The sign-in form and the
// progress window are owned by the main window, which is disabled while either is shown.
class Win32Window final : public WindowToolkit {
 public:
  explicit Win32Window(WindowLinks links) : links_(std::move(links)) {}

  // Clearing the user data first makes mainProcedure hand the messages sent during DestroyWindow
  // to the default handling instead of to an object half taken down.
  ~Win32Window() override {
    if (window_ != nullptr) {
      SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
      DestroyWindow(window_);
    }
    // Calls posted after the loop ended are dropped.
    MSG message{};
    while (PeekMessageW(&message, nullptr, kPostMessage, kPostMessage, PM_REMOVE)) {
      delete reinterpret_cast<std::function<void()>*>(message.lParam);
    }
    // Deleted only now that the window is gone, because its controls use these fonts and its
    // painting these brushes. An entry is null when it was never made.
    for (HGDIOBJ object :
         {static_cast<HGDIOBJ>(background_), static_cast<HGDIOBJ>(input_), static_cast<HGDIOBJ>(border_),
          static_cast<HGDIOBJ>(text_), static_cast<HGDIOBJ>(title_), static_cast<HGDIOBJ>(small_)}) {
      if (object != nullptr) DeleteObject(object);
    }
  }

  // Makes the brushes and fonts, then the classes, then the window and its fixed content. The
  // drawing objects come first because creating windows already sends messages to the procedures,
  // and because control gives each new child text_. On failure the destructor clears up what
  // exists.
  Result<> Create() {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    background_ = CreateSolidBrush(colour("background"));
    input_ = CreateSolidBrush(colour("inputBackground"));
    border_ = CreateSolidBrush(colour("inputBorder"));
    text_ = makeFont(size("text"), false);
    title_ = makeFont(size("headingText"), true);
    small_ = makeFont(12, false);
    for (const auto& [name, procedure] :
         {std::pair{kWindowClass, &Win32Window::mainProcedure}, std::pair{kLoginClass, &Win32Window::loginProcedure},
          std::pair{kProgressClass, &Win32Window::progressProcedure}}) {
      WNDCLASSW windowClass{};
      windowClass.lpfnWndProc = procedure;
      windowClass.hInstance = instance;
      windowClass.hIcon = LoadIconW(nullptr, MAKEINTRESOURCEW(32512));      // IDI_APPLICATION
      windowClass.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
      windowClass.lpszClassName = name;
      // An earlier window in the same process may have registered the class already; that
      // registration is used again.
      if (RegisterClassW(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        return Failf("could not register the window class: {}", platform::SystemErrorText(GetLastError()));
      }
    }
    // There is no sizing border or maximise box, so the fixed layout of buildContent holds.
    // WS_CLIPCHILDREN keeps the background fill off the controls, which would otherwise flicker.
    const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
    RECT frame{0, 0, kWidth, kHeight};
    // Grows the rectangle outwards to the outer size, so left and top become negative; hence the
    // subtractions below.
    AdjustWindowRect(&frame, style, FALSE);
    const int width = frame.right - frame.left;
    const int height = frame.bottom - frame.top;
    window_ =
        CreateWindowExW(0, kWindowClass, L"Dravonik Agent", style, (GetSystemMetrics(SM_CXSCREEN) - width) / 2,
                        (GetSystemMetrics(SM_CYSCREEN) - height) / 2, width, height, nullptr, nullptr, instance, this);
    if (window_ == nullptr) {
      return Failf("could not create the window: {}", platform::SystemErrorText(GetLastError()));
    }
    // Needs window_, the parent of the controls, and sets buttonsTop_, which SetButtons relies on.
    buildContent();
    return {};
  }

  // Shows the window and handles messages until Quit is called or the queue delivers WM_QUIT. The
  // two callbacks are kept for just that time.
  void Run(const std::function<void(Action)>& pressed, const std::function<void()>& closing) override {
    pressed_ = pressed;
    closing_ = closing;
    ShowWindow(window_, SW_SHOW);
    UpdateWindow(window_);
    // Every 50 ms mainProcedure has updateHover look where the pointer is, so the buttons need no
    // mouse tracking of their own.
    SetTimer(window_, kHoverTimer, 50, nullptr);
    MSG message{};
    // GetMessageW gives 0 for WM_QUIT and -1 for an error; both end the loop. quit_ is tested
    // before waiting again, so a Quit from within a handler takes effect once that handler
    // returns.
    while (!quit_ && GetMessageW(&message, nullptr, 0, 0) > 0) {
      if (login_ != nullptr && IsDialogMessageW(login_, &message)) continue;
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    KillTimer(window_, kHoverTimer);
    ShowWindow(window_, SW_HIDE);
    // mainProcedure tests both before calling, so a late click or close no longer reaches the
    // caller's functions.
    pressed_ = nullptr;
    closing_ = nullptr;
  }

  // A label other than User and Service ends up in the status line.
  void SetLabel(Label label, const std::string& text) override {
    const int id = label == Label::User ? kUserId : label == Label::Service ? kServiceId : kStatusId;
    SetWindowTextW(GetDlgItem(window_, id), Widen(text).c_str());
  }

  // Replaces the whole block of rows, laid out downwards from buttonsTop_. The old windows leave
  // the lists at once but live on, hidden, until their WM_CLOSE is handled; in that time an old
  // and a new button can share an identifier, which is why WM_COMMAND compares the window too.
  void SetButtons(const std::vector<ButtonRow>& rows) override {
    // The pressed button may be among those replaced: they go once its click has returned.
    for (const HWND old : rowWindows_) {
      // Windows expects properties to be taken off a window before it is destroyed.
      RemovePropW(old, L"DravonikImportance");
      ShowWindow(old, SW_HIDE);
      PostMessageW(old, WM_CLOSE, 0, 0);
    }
    rowWindows_.clear();
    buttons_.clear();
    // The old handle is about to become invalid, and updateHover would otherwise still try to
    // repaint it.
    hovered_ = nullptr;
    int y = buttonsTop_;
    const int padding = size("padding");
    for (const ButtonRow& row : rows) {
      // A separator takes one padding in height with its line in the middle: with a padding of 10
      // the line lies at y + 5 and the next row starts at y + 10.
      if (row.separator) {
        rowWindows_.push_back(
            control(L"STATIC", L"", SS_LEFT, padding, y + padding / 2, kWidth - 2 * padding, 1, kSeparatorId));
        y += padding;
        continue;
      }
      // Counts buttons, not rows: a button, a separator and a button get 100, kSeparatorId and
      // 101. WM_COMMAND turns the number back into the index.
      const int id = kFirstButton + static_cast<int>(buttons_.size());
      HWND button = control(L"BUTTON", Widen(row.label).c_str(), BS_OWNERDRAW | WS_TABSTOP, padding, y,
                            kWidth - 2 * padding, 34, id);
      // The importance is also the button's property, for tools that read the window.
      SetPropW(button, L"DravonikImportance",
               reinterpret_cast<HANDLE>(static_cast<INT_PTR>(static_cast<int>(row.importance) + 1)));
      // The push must follow the identifier's calculation from buttons_.size(), or index and
      // identifier drift apart.
      buttons_.push_back({button, row});
      rowWindows_.push_back(button);
      y += 34 + padding / 2;
    }
  }

  // Returns at once; the window lives until CloseProgress and is painted by whichever message loop
  // runs. Disabling the main window makes it modal. With 75 pixels on either side, its 300 are
  // centred over the 450 of the main window.
  void ShowProgress(const std::string& title) override {
    CloseProgress();
    EnableWindow(window_, FALSE);
    RECT owner{};
    GetWindowRect(window_, &owner);
    progress_ =
        CreateWindowExW(WS_EX_DLGMODALFRAME, kProgressClass, Widen(title).c_str(), WS_POPUP | WS_CAPTION | WS_VISIBLE,
                        owner.left + 75, owner.top + 180, 300, 110, window_, nullptr, GetModuleHandleW(nullptr), this);
    HWND heading =
        CreateWindowExW(0, L"STATIC", Widen(title).c_str(), WS_CHILD | WS_VISIBLE | SS_LEFT, 16, 12, 260, 22, progress_,
                        reinterpret_cast<HMENU>(static_cast<INT_PTR>(kHeadingId)), GetModuleHandleW(nullptr), nullptr);
    SendMessageW(heading, WM_SETFONT, reinterpret_cast<WPARAM>(text_), TRUE);
    // A negative fraction means the extent is unknown and selects the sweeping bar; the first
    // SetProgress ends that.
    fraction_ = -1;
    sweep_ = 0;
    // Each tick moves the sweep by 6 of 360, so one pass takes 60 ticks, or about 2.4 seconds.
    SetTimer(progress_, kProgressTimer, 40, nullptr);
  }

  // Does nothing when no progress window is open. Values outside the range are limited, so 1.7
  // draws a full bar and -1 an empty one rather than bringing back the sweep.
  void SetProgress(double fraction) override {
    if (progress_ == nullptr) return;
    fraction_ = std::clamp(fraction, 0.0, 1.0);
    InvalidateRect(progress_, nullptr, FALSE);
  }

  void CloseProgress() override {
    if (progress_ == nullptr) return;
    // Enabled before the progress window is destroyed: with its owner still disabled, Windows
    // would activate some other window, possibly another program's.
    EnableWindow(window_, TRUE);
    KillTimer(progress_, kProgressTimer);
    DestroyWindow(progress_);
    progress_ = nullptr;
    SetForegroundWindow(window_);
  }

  // Blocks until the box is closed, but the box runs its own message loop, so functions handed to
  // Post can run in the meantime. The same goes for the two methods below.
  void ShowError(const std::string& text) override {
    MessageBoxW(window_, Widen(text).c_str(), L"Fejl", MB_OK | MB_ICONERROR);
  }

  void ShowInformation(const std::string& title, const std::string& text) override {
    MessageBoxW(window_, Widen(text).c_str(), Widen(title).c_str(), MB_OK | MB_ICONINFORMATION);
  }

  bool Confirm(const std::string& title, const std::string& text) override {
    // Anything but Yes counts as a refusal, including a box that could not be shown.
    return MessageBoxW(window_, Widen(text).c_str(), Widen(title).c_str(), MB_YESNO | MB_ICONQUESTION) == IDYES;
  }

  // Shows the form and runs a message loop of its own until loginProcedure sets loginDone_.
  // Cancelling, closing the form or a WM_QUIT gives nullopt; confirming gives the text of both
  // fields, which may be empty.
  std::optional<LoginInput> AskLogin() override {
    RECT owner{};
    GetWindowRect(window_, &owner);
    const DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU;
    RECT frame{0, 0, 350, 200};
    AdjustWindowRectEx(&frame, style, FALSE, WS_EX_DLGMODALFRAME);
    login_ = CreateWindowExW(WS_EX_DLGMODALFRAME, kLoginClass, L"Log ind", style, owner.left + 50, owner.top + 120,
                             frame.right - frame.left, frame.bottom - frame.top, window_, nullptr,
                             GetModuleHandleW(nullptr), this);
    // Does for login_ what control does for the main window.
    const auto add = [this](const wchar_t* kind, const wchar_t* text, DWORD controlStyle, int x, int y, int width,
                            int height, int id) {
      HWND made =
          CreateWindowExW(0, kind, text, WS_CHILD | WS_VISIBLE | controlStyle, x, y, width, height, login_,
                          reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
      SendMessageW(made, WM_SETFONT, reinterpret_cast<WPARAM>(text_), TRUE);
      return made;
    };
    add(L"STATIC", L"Email", SS_LEFT, 16, 24, 100, 22, 0);
    HWND email = add(L"EDIT", L"", WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL, 120, 20, 214, 26, kEmailId);
    add(L"STATIC", L"Adgangskode", SS_LEFT, 16, 64, 100, 22, 0);
    HWND password =
        add(L"EDIT", L"", WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL | ES_PASSWORD, 120, 60, 214, 26, kPasswordId);
    // The cue banners (EM_SETCUEBANNER) show the example address and the field's name while a field is empty.
    SendMessageW(email, 0x1501, TRUE, reinterpret_cast<LPARAM>(Widen(links_.emailPlaceholder).c_str()));
    // The TRUE keeps the cue visible while the field has the focus, until something is typed. That
    // matters for the e-mail field, which gets the focus as soon as the form opens.
    SendMessageW(password, 0x1501, TRUE, reinterpret_cast<LPARAM>(L"Adgangskode"));
    add(L"BUTTON", L"Annuller", BS_OWNERDRAW | WS_TABSTOP, 96, 140, 110, 34, kCancelId);
    add(L"BUTTON", L"Log ind", BS_OWNERDRAW | WS_TABSTOP, 222, 140, 112, 34, kConfirmId);
    EnableWindow(window_, FALSE);
    ShowWindow(login_, SW_SHOW);
    SetFocus(email);
    // Both still hold the outcome of an earlier form; without the reset a second call would end
    // before showing anything useful.
    loginAnswer_.reset();
    loginDone_ = false;
    MSG message{};
    while (!loginDone_ && GetMessageW(&message, nullptr, 0, 0) > 0) {
      // Gives this plain window the keyboard handling of a dialog: Tab moves between the fields
      // and buttons, and Enter and Escape arrive as WM_COMMAND with IDOK and IDCANCEL.
      if (IsDialogMessageW(login_, &message)) continue;
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    // This loop has swallowed a quit message meant for the loop outside, so it is posted again.
    // When the form was answered, loginDone_ is set and there is nothing to pass on.
    if (message.message == WM_QUIT && !loginDone_) PostQuitMessage(static_cast<int>(message.wParam));
    // loginProcedure only marks a confirmation with an empty LoginInput. The text is fetched here,
    // while the edit fields still exist; after DestroyWindow it would be lost.
    if (loginAnswer_) loginAnswer_ = LoginInput{WindowText(email), WindowText(password)};
    EnableWindow(window_, TRUE);
    DestroyWindow(login_);
    login_ = nullptr;
    SetForegroundWindow(window_);
    return loginAnswer_;
  }

  // Returns without waiting; mainProcedure runs the function on the window's thread. The message
  // takes over ownership of the copy. If it cannot be posted, the copy is deleted here and the
  // function does not run.
  void Post(std::function<void()> f) override {
    auto* call = new std::function<void()>(std::move(f));
    if (!PostMessageW(window_, kPostMessage, 0, reinterpret_cast<LPARAM>(call))) delete call;
  }

  void Quit() override {
    quit_ = true;
    // An empty message that merely wakes GetMessageW, which could otherwise keep waiting with
    // quit_ already set.
    PostMessageW(window_, WM_NULL, 0, 0);
  }

 private:
  // For a child window the menu argument carries the identifier. Windows gives new controls its
  // old system font, hence the WM_SETFONT.
  HWND control(const wchar_t* kind, const wchar_t* text, DWORD controlStyle, int x, int y, int width, int height,
               int id) {
    HWND made = CreateWindowExW(0, kind, text, WS_CHILD | WS_VISIBLE | controlStyle, x, y, width, height, window_,
                                reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
    SendMessageW(made, WM_SETFONT, reinterpret_cast<WPARAM>(text_), TRUE);
    return made;
  }

  // Places the fixed labels from the top down with a running y, and the links from the bottom up.
  // What lies between belongs to SetButtons. The user, service and status labels start empty and
  // are filled by SetLabel.
  void buildContent() {
    const int padding = size("padding");
    const int inner = kWidth - 2 * padding;
    int y = padding * 2;
    // control has already set text_; this second WM_SETFONT replaces it.
    SendMessageW(
        control(L"STATIC", Widen("🖥️ Dravonik Agent").c_str(), SS_CENTER, padding, y, inner, 34, kTitleId),
        WM_SETFONT, reinterpret_cast<WPARAM>(title_), TRUE);
    y += 36;
    SendMessageW(control(L"STATIC", Widen(fmt::format("Version {}", AgentVersion)).c_str(), SS_CENTER, padding, y,
                         inner, 18, kVersionId),
                 WM_SETFONT, reinterpret_cast<WPARAM>(small_), TRUE);
    y += 18 + padding;
    control(L"STATIC", L"", SS_LEFT, padding, y, inner, 1, kSeparatorId);
    y += padding / 2;
    control(L"STATIC", L"", SS_LEFT, padding, y, inner, 1, kSeparatorId);
    y += padding / 2;
    const int icon = size("iconInline");
    const struct {
      int id;
      LPCWSTR picture;
    } rows[] = {{kUserId, MAKEINTRESOURCEW(32517)},     // IDI_WINLOGO
                {kServiceId, MAKEINTRESOURCEW(32512)},  // IDI_APPLICATION
                {kStatusId, MAKEINTRESOURCEW(32516)}};  // IDI_INFORMATION
    for (const auto& row : rows) {
      HWND picture = control(L"STATIC", L"", SS_ICON | SS_CENTERIMAGE, padding, y, icon, icon, 0);
      // LR_SHARED leaves the icon in the system's ownership, so nothing here has to destroy it.
      SendMessageW(picture, STM_SETICON,
                   reinterpret_cast<WPARAM>(LoadImageW(nullptr, row.picture, IMAGE_ICON, icon, icon, LR_SHARED)), 0);
      // The width takes off the icon and one padding, so the label ends at the same right edge as
      // the separators.
      control(L"STATIC", L"", SS_LEFT | SS_CENTERIMAGE, padding + icon + padding, y, inner - icon - padding, icon,
              row.id);
      y += icon + padding / 2;
    }
    control(L"STATIC", L"", SS_LEFT, padding, y, inner, 1, kSeparatorId);
    buttonsTop_ = y + padding;
    // The link row at the bottom.
    const int linkY = kHeight - padding - 20;
    // SS_NOTIFY makes a static label report clicks; its click code has the same value, 0, as
    // BN_CLICKED, so WM_COMMAND handles links and buttons alike. The three parts meet without a
    // gap: with a width of 450 this label ends at 205, the bar runs to 245 and the dashboard link
    // starts there.
    control(L"STATIC", L"GitHub Releases", SS_RIGHT | SS_NOTIFY, padding, linkY, inner / 2 - 20, 20, kReleasesId);
    control(L"STATIC", L"  |  ", SS_CENTER, kWidth / 2 - 20, linkY, 40, 20, kBarId);
    control(L"STATIC", L"Web Dashboard", SS_LEFT | SS_NOTIFY, kWidth / 2 + 20, linkY, inner / 2 - 20, 20, kDashboardId);
  }

  // A link without an address does nothing when clicked, and colourStatic paints it as ordinary
  // text.
  void openLink(const std::string& url) {
    if (!url.empty()) ShellExecuteW(window_, L"open", Widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  }

  // The colour a button is painted in: by importance, darker under the pointer, grey when disabled.
  COLORREF buttonColour(HWND button, Importance importance, bool disabled) const {
    if (disabled) return colour("disabledButton");
    // Tested before the pointer, so a dangerous button keeps its colour when hovered over.
    if (importance == Importance::Danger) return colour("error");
    if (button == hovered_) return colour("hover");
    return importance == Importance::High ? colour("primary") : colour("button");
  }

  // Paints one owner-drawn button, of the main window or the sign-in form. Each object selected
  // into the device context is put back afterwards, as the context belongs to the system and a
  // brush must not be deleted while selected.
  void drawButton(const DRAWITEMSTRUCT& item, Importance importance) {
    const bool disabled = (item.itemState & ODS_DISABLED) != 0;
    HBRUSH fill = CreateSolidBrush(buttonColour(item.hwndItem, importance, disabled));
    // Fills the whole rectangle first, so that the corners outside the rounded shape show the
    // window's background.
    FillRect(item.hDC, &item.rcItem, background_);
    HGDIOBJ oldBrush = SelectObject(item.hDC, fill);
    HGDIOBJ oldPen = SelectObject(item.hDC, GetStockObject(NULL_PEN));
    // Without a pen no outline is drawn and the shape falls a pixel short at the right and bottom;
    // the + 1 makes up for it.
    RoundRect(item.hDC, item.rcItem.left, item.rcItem.top, item.rcItem.right + 1, item.rcItem.bottom + 1, 8, 8);
    SelectObject(item.hDC, oldPen);
    SelectObject(item.hDC, oldBrush);
    DeleteObject(fill);
    SetBkMode(item.hDC, TRANSPARENT);
    SetTextColor(item.hDC, colour("foreground"));
    HGDIOBJ oldFont = SelectObject(item.hDC, text_);
    const std::wstring label = Widen(WindowText(item.hwndItem));
    RECT area = item.rcItem;
    DrawTextW(item.hDC, label.c_str(), -1, &area, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    SelectObject(item.hDC, oldFont);
  }

  // Answers WM_CTLCOLORSTATIC: sets the text colour and returns the brush Windows fills the label
  // with. The brushes stay the property of this object.
  LRESULT colourStatic(HDC dc, HWND control) {
    const int id = GetDlgCtrlID(control);
    SetBkMode(dc, TRANSPARENT);
    // A separator is an empty label one pixel high, so filling it with the border brush draws the
    // line.
    if (id == kSeparatorId) return reinterpret_cast<LRESULT>(border_);
    COLORREF text = colour("foreground");
    if (id == kTitleId) text = RGB(kTitleColor.red, kTitleColor.green, kTitleColor.blue);
    if (id == kVersionId) text = colour("placeholder");
    if ((id == kReleasesId && !links_.releasesURL.empty()) || (id == kDashboardId && !links_.dashboardURL.empty()))
      text = colour("primary");
    SetTextColor(dc, text);
    return reinterpret_cast<LRESULT>(background_);
  }

  // The theme's background, labels and fields, painted alike in the window and its sign-in form.
  std::optional<LRESULT> paintThemed(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // The optional tells "not handled" apart from a result of 0; on nullopt the calling procedure
    // goes on with its own cases.
    switch (message) {
      case WM_ERASEBKGND: {
        RECT area{};
        GetClientRect(window, &area);
        FillRect(reinterpret_cast<HDC>(wParam), &area, background_);
        // Reports the background as painted. The window classes have no brush of their own, so the
        // default handling would leave it unfilled.
        return 1;
      }
      case WM_CTLCOLORSTATIC:
        return colourStatic(reinterpret_cast<HDC>(wParam), reinterpret_cast<HWND>(lParam));
      case WM_CTLCOLOREDIT: {
        const auto dc = reinterpret_cast<HDC>(wParam);
        SetTextColor(dc, colour("foreground"));
        // An edit field draws its text on an opaque background, which has to match the brush
        // returned for the rest of the field.
        SetBkColor(dc, colour("inputBackground"));
        return reinterpret_cast<LRESULT>(input_);
      }
      default:
        return std::nullopt;
    }
  }

  // Finds the button under the pointer and repaints only on a change: the one left and the one
  // entered. WindowFromPoint gives the topmost window, so a button covered by another window does
  // not light up.
  void updateHover() {
    POINT at{};
    GetCursorPos(&at);
    HWND under = WindowFromPoint(at);
    HWND found = nullptr;
    for (const Button& button : buttons_) {
      if (button.window == under) found = under;
    }
    if (found == hovered_) return;
    if (hovered_ != nullptr) InvalidateRect(hovered_, nullptr, FALSE);
    hovered_ = found;
    if (hovered_ != nullptr) InvalidateRect(hovered_, nullptr, FALSE);
  }

  // Stores the pointer passed to CreateWindowExW when WM_NCCREATE arrives and returns it for later
  // messages. It is null for messages sent before that, such as WM_GETMINMAXINFO, and after the
  // destructor has cleared it; the procedures then fall back to the default handling.
  static Win32Window* self(HWND window, UINT message, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      const auto* creation = reinterpret_cast<const CREATESTRUCTW*>(lParam);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(creation->lpCreateParams));
    }
    return reinterpret_cast<Win32Window*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  }

  static LRESULT CALLBACK mainProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    Win32Window* me = self(window, message, lParam);
    if (me == nullptr) return DefWindowProcW(window, message, wParam, lParam);
    if (const auto painted = me->paintThemed(window, message, wParam, lParam)) return *painted;
    switch (message) {
      case kPostMessage: {
        // Takes back the ownership Post gave away, so the function is freed even if it throws.
        std::unique_ptr<std::function<void()>> call(reinterpret_cast<std::function<void()>*>(lParam));
        (*call)();
        return 0;
      }
      case WM_DRAWITEM: {
        const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
        // Compares windows, not identifiers, so a replaced button still waiting for its WM_CLOSE
        // is not drawn with the importance of its successor.
        for (const Button& button : me->buttons_) {
          if (button.window == item->hwndItem) me->drawButton(*item, button.row.importance);
        }
        return TRUE;
      }
      case WM_TIMER:
        if (wParam == kHoverTimer) me->updateHover();
        return 0;
      case WM_COMMAND: {
        const int id = LOWORD(wParam);
        if (HIWORD(wParam) != BN_CLICKED) break;
        if (id == kReleasesId) me->openLink(me->links_.releasesURL);
        if (id == kDashboardId) me->openLink(me->links_.dashboardURL);
        // Negative for the links: kReleasesId is 16, which gives -84 and fails the range test.
        const int index = id - kFirstButton;
        if (index >= 0 && index < static_cast<int>(me->buttons_.size()) &&
            me->buttons_[static_cast<size_t>(index)].window == reinterpret_cast<HWND>(lParam) && me->pressed_) {
          // The action is passed by value, so the callback may call SetButtons, which empties
          // buttons_, and still use it.
          me->pressed_(me->buttons_[static_cast<size_t>(index)].row.action);
        }
        return 0;
      }
      case WM_CLOSE:
        // Called while the window still exists. The window is not destroyed here: Quit ends the
        // loop, Run hides the window and the destructor removes it.
        if (me->closing_) me->closing_();
        me->Quit();
        return 0;
      default:
        break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
  }

  // Records the outcome in loginDone_ and loginAnswer_ and leaves the rest to the loop in
  // AskLogin, which tests them after each message.
  static LRESULT CALLBACK loginProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    Win32Window* me = self(window, message, lParam);
    if (me == nullptr) return DefWindowProcW(window, message, wParam, lParam);
    if (const auto painted = me->paintThemed(window, message, wParam, lParam)) return *painted;
    switch (message) {
      case WM_DRAWITEM: {
        const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
        me->drawButton(*item, item->CtlID == kConfirmId ? Importance::High : Importance::Normal);
        return TRUE;
      }
      case WM_COMMAND:
        if (LOWORD(wParam) == kConfirmId || LOWORD(wParam) == IDOK) {
          me->loginAnswer_ = LoginInput{};
          me->loginDone_ = true;
        } else if (LOWORD(wParam) == kCancelId || LOWORD(wParam) == IDCANCEL) {
          me->loginDone_ = true;
        }
        return 0;
      case WM_CLOSE:
        // Not passed on to the default handling, which would destroy the form before AskLogin is
        // finished with it.
        me->loginDone_ = true;
        return 0;
      default:
        break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
  }

  // Paints the whole progress window itself, with the heading label on top. Repaints are requested
  // without erasing, which keeps the moving bar from flickering.
  static LRESULT CALLBACK progressProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    Win32Window* me = self(window, message, lParam);
    if (me == nullptr) return DefWindowProcW(window, message, wParam, lParam);
    switch (message) {
      case WM_CTLCOLORSTATIC:
        return me->colourStatic(reinterpret_cast<HDC>(wParam), reinterpret_cast<HWND>(lParam));
      case WM_TIMER:
        me->sweep_ = (me->sweep_ + 6) % 360;
        InvalidateRect(window, nullptr, FALSE);
        return 0;
      case WM_PAINT: {
        PAINTSTRUCT paint{};
        HDC dc = BeginPaint(window, &paint);
        RECT area{};
        GetClientRect(window, &area);
        FillRect(dc, &area, me->background_);
        RECT bar{16, 46, area.right - 16, 56};
        FillRect(dc, &bar, me->input_);
        RECT chunk = bar;
        const int width = bar.right - bar.left;
        if (me->fraction_ >= 0) {
          // For a bar 268 pixels wide, a fraction of 0.25 fills the first 67.
          chunk.right = bar.left + static_cast<int>(width * me->fraction_);
        } else {
          // The endless bar: a block a third as wide sweeping across.
          const int block = width / 3;
          // The block travels its own width further than the bar, entering from the left edge and
          // leaving at the right. For a bar of 270 the block is 90 and the path 360: sweep 0 puts
          // it at -90, just outside, 180 at 90, in the middle, and 354 at 264, almost gone. The
          // two limits below cut off what sticks out.
          chunk.left = bar.left - block + (width + block) * me->sweep_ / 360;
          chunk.right = chunk.left + block;
          chunk.left = std::max(chunk.left, bar.left);
          chunk.right = std::min<LONG>(chunk.right, bar.right);
        }
        HBRUSH primary = CreateSolidBrush(colour("primary"));
        // The chunk is empty at fraction 0 and at sweep 0.
        if (chunk.right > chunk.left) FillRect(dc, &chunk, primary);
        DeleteObject(primary);
        EndPaint(window, &paint);
        return 0;
      }
      case WM_CLOSE:
        return 0;  // no way out but the end of the work
      default:
        break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
  }

  WindowLinks links_;
  HWND window_ = nullptr;
  HWND login_ = nullptr;
  HWND progress_ = nullptr;
  HWND hovered_ = nullptr;
  HBRUSH background_ = nullptr;
  HBRUSH input_ = nullptr;
  HBRUSH border_ = nullptr;
  HFONT text_ = nullptr;
  HFONT title_ = nullptr;
  HFONT small_ = nullptr;
  // Where the first button row starts, in client pixels; set by buildContent.
  int buttonsTop_ = 0;
  // Just the buttons, in order of their identifiers; rowWindows_ also holds the separators, so
  // that SetButtons can remove both.
  std::vector<Button> buttons_;
  std::vector<HWND> rowWindows_;
  double fraction_ = -1;
  int sweep_ = 0;
  // Stays set once Quit has been called, so a later Run would return without handling messages.
  bool quit_ = false;
  bool loginDone_ = false;
  std::optional<LoginInput> loginAnswer_;
  std::function<void(Action)> pressed_;
  std::function<void()> closing_;
};

}  // namespace

// Gives back a window that is complete but still hidden, without button rows. If Create fails, its
// error is returned and the half-made object is destroyed on the way out.
Result<std::unique_ptr<WindowToolkit>> NewWindowToolkit(const WindowLinks& links) {
  auto window = std::make_unique<Win32Window>(links);
  if (auto made = window->Create(); !made) return std::unexpected(made.error());
  return window;
}

}  // namespace dravonik::ui

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/clipboard.h"

// The CLIPBOARD selection of $DISPLAY. The connection is XCB rather than Xlib: XCB hands protocol errors and a broken
// connection back as values, so nothing here can reach Xlib's process-wide handlers that end the process. One owned
// thread holds the connection: it answers other clients' requests for the content we own (large content in INCR
// steps) and runs the Read and Write calls, which wait for it.
namespace dravonik::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kReplyTimeout = std::chrono::seconds(1);      // for the owner's answer and for each INCR step
constexpr auto kTransferTimeout = std::chrono::seconds(10);  // a requestor that stops taking INCR steps is dropped

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using XcbPtr = std::unique_ptr<T, FreeDeleter>;
using Event = XcbPtr<xcb_generic_event_t>;

struct Atoms {
  xcb_atom_t clipboard = XCB_NONE;
  xcb_atom_t targets = XCB_NONE;
  xcb_atom_t timestamp = XCB_NONE;
  xcb_atom_t utf8 = XCB_NONE;
  xcb_atom_t text = XCB_NONE;
  xcb_atom_t textPlainUtf8 = XCB_NONE;
  xcb_atom_t png = XCB_NONE;
  xcb_atom_t incr = XCB_NONE;
  xcb_atom_t transfer = XCB_NONE;  // the property on our window that other owners answer into
  xcb_atom_t clock = XCB_NONE;     // touched on our window to learn the server time
};

// Content we own: one format.
struct Owned {
  ClipboardFormat format = ClipboardFormat::Text;
  std::shared_ptr<const std::vector<std::uint8_t>> data;
  xcb_timestamp_t since = XCB_CURRENT_TIME;
};

// Content too large for one request, handed to a requestor in steps: each step when it deleted the last one.
struct Transfer {
  xcb_window_t requestor = XCB_NONE;
  xcb_atom_t property = XCB_NONE;
  xcb_atom_t type = XCB_NONE;
  std::shared_ptr<const std::vector<std::uint8_t>> data;
  std::size_t offset = 0;
  Clock::time_point lastStep;
};

std::vector<std::uint8_t> latin1ToUtf8(std::span<const std::uint8_t> text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size());
  for (std::uint8_t c : text) {
    if (c < 0x80) {
      out.push_back(c);
    } else {
      out.push_back(static_cast<std::uint8_t>(0xC0 | (c >> 6)));
      out.push_back(static_cast<std::uint8_t>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

class X11Clipboard : public Clipboard {
 public:
  X11Clipboard() = default;
  ~X11Clipboard() override {
    if (worker_.joinable()) {
      stopping_ = true;
      wake();
      worker_.join();
    }
    disconnect();
    if (wakeFd_ >= 0) close(wakeFd_);
  }
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  Result<> Init() override {
    std::lock_guard lock(initMutex_);
    if (started_) return {};
    if (!connect()) return Fail("no X display");
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
      disconnect();
      return Fail("clipboard: eventfd failed");
    }
    worker_ = std::thread([this] { run(); });
    started_ = true;
    return {};
  }

  std::vector<std::uint8_t> Read(ClipboardFormat format) override {
    std::vector<std::uint8_t> result;
    if (!onWorker([&] { result = readNow(format); })) return {};
    return result;
  }

  Result<> Write(ClipboardFormat format, std::span<const std::uint8_t> bytes) override {
    auto data = std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
    Result<> result;
    if (!onWorker([&] { result = writeNow(format, std::move(data)); })) return Fail("clipboard not initialized");
    return result;
  }

 private:
  // Runs the task on the worker thread and waits for it; false when there is no worker.
  bool onWorker(std::function<void()> task) {
    {
      std::lock_guard lock(initMutex_);
      if (!started_) return false;
    }
    std::packaged_task<void()> packaged(std::move(task));
    std::future<void> done = packaged.get_future();
    {
      std::lock_guard lock(tasksMutex_);
      tasks_.push_back(std::move(packaged));
    }
    wake();
    done.wait();
    return true;
  }

  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(wakeFd_, &one, sizeof one);
  }

  // --- the worker thread: everything below runs on it (connect and disconnect also before and after it) ---

  void run() {
    while (!stopping_) {
      for (;;) {
        std::packaged_task<void()> task;
        {
          std::lock_guard lock(tasksMutex_);
          if (tasks_.empty()) break;
          task = std::move(tasks_.front());
          tasks_.pop_front();
        }
        task();
      }
      dropStaleTransfers();
      pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {-1, POLLIN, 0}};
      nfds_t count = 1;
      if (connected()) {
        // Events that arrived with the replies of the tasks are already off the socket.
        dispatchQueued();
        xcb_flush(conn_);
        fds[1].fd = xcb_get_file_descriptor(conn_);
        count = 2;
      }
      const int timeout = transfers_.empty() ? -1 : 1000;
      if (poll(fds, count, timeout) > 0 && (fds[0].revents & POLLIN) != 0) {
        std::uint64_t value = 0;
        [[maybe_unused]] ssize_t got = read(wakeFd_, &value, sizeof value);
      }
    }
  }

  bool connected() const { return conn_ != nullptr && xcb_connection_has_error(conn_) == 0; }

  bool connect() {
    int screenNumber = 0;
    xcb_connection_t* conn = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(conn) != 0) {
      xcb_disconnect(conn);
      return false;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (int i = 0; i < screenNumber && screens.rem > 0; i++) xcb_screen_next(&screens);
    if (screens.rem == 0) {
      xcb_disconnect(conn);
      return false;
    }
    conn_ = conn;
    window_ = xcb_generate_id(conn_);
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_void_cookie_t created =
        xcb_create_window_checked(conn_, XCB_COPY_FROM_PARENT, window_, screens.data->root, 0, 0, 1, 1, 0,
                                  XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    XcbPtr<xcb_generic_error_t> error(xcb_request_check(conn_, created));
    if (error != nullptr || !internAtoms()) {
      disconnect();
      return false;
    }
    // The largest request without the BIG-REQUESTS extension, less the ChangeProperty header; larger content goes
    // in INCR steps of this size, as other clients expect.
    chunk_ = static_cast<std::size_t>(xcb_get_setup(conn_)->maximum_request_length) * 4 - 64;
    owned_.reset();
    transfers_.clear();
    return true;
  }

  void disconnect() {
    if (conn_ == nullptr) return;
    xcb_disconnect(conn_);
    conn_ = nullptr;
    window_ = XCB_NONE;
    owned_.reset();
    transfers_.clear();
  }

  // A broken connection is replaced by a new one at the next call.
  bool ensureConnected() {
    if (connected()) return true;
    disconnect();
    return connect();
  }

  bool internAtoms() {
    const std::pair<xcb_atom_t*, std::string_view> names[] = {
        {&atoms_.clipboard, "CLIPBOARD"},
        {&atoms_.targets, "TARGETS"},
        {&atoms_.timestamp, "TIMESTAMP"},
        {&atoms_.utf8, "UTF8_STRING"},
        {&atoms_.text, "TEXT"},
        {&atoms_.textPlainUtf8, "text/plain;charset=utf-8"},
        {&atoms_.png, "image/png"},
        {&atoms_.incr, "INCR"},
        {&atoms_.transfer, "DRAVONIK_CLIPBOARD"},
        {&atoms_.clock, "DRAVONIK_CLOCK"},
    };
    std::vector<xcb_intern_atom_cookie_t> cookies;
    for (const auto& [atom, name] : names) {
      cookies.push_back(xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(name.size()), name.data()));
    }
    bool ok = true;
    for (std::size_t i = 0; i < cookies.size(); i++) {
      XcbPtr<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(conn_, cookies[i], nullptr));
      if (reply == nullptr) {
        ok = false;
        continue;
      }
      *names[i].first = reply->atom;
    }
    return ok;
  }

  // Handles the events already received.
  void dispatchQueued() {
    while (Event event{xcb_poll_for_event(conn_)}) handle(event.get());
  }

  // Waits for an event that `wanted` accepts, handling the others meanwhile; null at the deadline or on a broken
  // connection.
  Event waitFor(const std::function<bool(const xcb_generic_event_t*)>& wanted, Clock::time_point deadline) {
    xcb_flush(conn_);
    for (;;) {
      while (Event event{xcb_poll_for_event(conn_)}) {
        if (wanted(event.get())) return event;
        handle(event.get());
      }
      if (!connected()) return nullptr;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return nullptr;
      pollfd fd{xcb_get_file_descriptor(conn_), POLLIN, 0};
      poll(&fd, 1, static_cast<int>(left));
    }
  }

  static std::uint8_t kind(const xcb_generic_event_t* event) { return event->response_type & 0x7f; }

  void handle(const xcb_generic_event_t* event) {
    switch (kind(event)) {
      case XCB_SELECTION_REQUEST:
        answer(reinterpret_cast<const xcb_selection_request_event_t*>(event));
        break;
      case XCB_SELECTION_CLEAR: {
        const auto* clear = reinterpret_cast<const xcb_selection_clear_event_t*>(event);
        if (clear->selection == atoms_.clipboard && clear->owner == window_) owned_.reset();
        break;
      }
      case XCB_PROPERTY_NOTIFY:
        step(reinterpret_cast<const xcb_property_notify_event_t*>(event));
        break;
      default:
        break;  // errors of requests to vanished windows, and events we do not wait for
    }
  }

  // The atoms a requestor may ask for, for the format we own.
  std::vector<xcb_atom_t> targetsOf(ClipboardFormat format) const {
    if (format == ClipboardFormat::Image) return {atoms_.targets, atoms_.timestamp, atoms_.png};
    return {atoms_.targets, atoms_.timestamp, atoms_.utf8, atoms_.textPlainUtf8, XCB_ATOM_STRING, atoms_.text};
  }

  void answer(const xcb_selection_request_event_t* request) {
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request->time;
    notify.requestor = request->requestor;
    notify.selection = request->selection;
    notify.target = request->target;
    notify.property = XCB_NONE;
    // Clients from before ICCCM 2 name no property: the target is the property then.
    const xcb_atom_t property = request->property != XCB_NONE ? request->property : request->target;
    if (request->selection == atoms_.clipboard && owned_ && request->owner == window_) {
      const auto targets = targetsOf(owned_->format);
      if (request->target == atoms_.targets) {
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, request->requestor, property, XCB_ATOM_ATOM, 32,
                            static_cast<std::uint32_t>(targets.size()), targets.data());
        notify.property = property;
      } else if (request->target == atoms_.timestamp) {
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, request->requestor, property, XCB_ATOM_INTEGER, 32, 1,
                            &owned_->since);
        notify.property = property;
      } else if (std::find(targets.begin(), targets.end(), request->target) != targets.end()) {
        // TEXT is answered with the encoding it is in.
        const xcb_atom_t type = request->target == atoms_.text ? atoms_.utf8 : request->target;
        send(request->requestor, property, type, owned_->data);
        notify.property = property;
      }
    }
    // SendEvent takes the 32 bytes of a wire event.
    char wire[32] = {};
    std::memcpy(wire, &notify, sizeof notify);
    xcb_send_event(conn_, 0, request->requestor, XCB_EVENT_MASK_NO_EVENT, wire);
    xcb_flush(conn_);
  }

  void send(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type,
            const std::shared_ptr<const std::vector<std::uint8_t>>& data) {
    if (data->size() <= chunk_) {
      xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, requestor, property, type, 8,
                          static_cast<std::uint32_t>(data->size()), data->data());
      return;
    }
    // INCR: announce the size, then one step each time the requestor deleted the property.
    const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(data->size(), UINT32_MAX));
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(conn_, requestor, XCB_CW_EVENT_MASK, &events);
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, requestor, property, atoms_.incr, 32, 1, &size);
    std::erase_if(transfers_, [&](const Transfer& t) { return t.requestor == requestor && t.property == property; });
    transfers_.push_back({requestor, property, type, data, 0, Clock::now()});
  }

  void step(const xcb_property_notify_event_t* event) {
    if (event->state != XCB_PROPERTY_DELETE) return;
    auto it = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
      return t.requestor == event->window && t.property == event->atom;
    });
    if (it == transfers_.end()) return;
    const std::size_t length = std::min(chunk_, it->data->size() - it->offset);
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, it->requestor, it->property, it->type, 8,
                        static_cast<std::uint32_t>(length), it->data->data() + it->offset);
    it->offset += length;
    it->lastStep = Clock::now();
    // The zero-length step ends the transfer.
    if (length == 0) finish(it);
    xcb_flush(conn_);
  }

  void finish(std::vector<Transfer>::iterator it) {
    const xcb_window_t requestor = it->requestor;
    transfers_.erase(it);
    const bool more =
        std::any_of(transfers_.begin(), transfers_.end(), [&](const Transfer& t) { return t.requestor == requestor; });
    if (!more && requestor != window_) {
      const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
      xcb_change_window_attributes(conn_, requestor, XCB_CW_EVENT_MASK, &none);
    }
  }

  void dropStaleTransfers() {
    const auto now = Clock::now();
    for (auto it = transfers_.begin(); it != transfers_.end();) {
      if (now - it->lastStep > kTransferTimeout) {
        finish(it);
        it = transfers_.begin();
      } else {
        ++it;
      }
    }
  }

  // The server's current time, learnt from a property change on our window.
  std::optional<xcb_timestamp_t> serverTime() {
    xcb_change_property(conn_, XCB_PROP_MODE_APPEND, window_, atoms_.clock, XCB_ATOM_STRING, 8, 0, nullptr);
    Event event = waitFor(
        [&](const xcb_generic_event_t* e) {
          if (kind(e) != XCB_PROPERTY_NOTIFY) return false;
          const auto* p = reinterpret_cast<const xcb_property_notify_event_t*>(e);
          return p->window == window_ && p->atom == atoms_.clock;
        },
        Clock::now() + kReplyTimeout);
    if (event == nullptr) return std::nullopt;
    return reinterpret_cast<const xcb_property_notify_event_t*>(event.get())->time;
  }

  Result<> writeNow(ClipboardFormat format, std::shared_ptr<const std::vector<std::uint8_t>> data) {
    if (!ensureConnected()) return Fail("no X display");
    const auto time = serverTime();
    if (!time) return Fail(connected() ? "clipboard: no answer from the X server" : "X connection lost");
    owned_ = Owned{format, std::move(data), *time};
    xcb_set_selection_owner(conn_, window_, atoms_.clipboard, *time);
    XcbPtr<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, atoms_.clipboard), nullptr));
    if (owner == nullptr || owner->owner != window_) {
      owned_.reset();
      return Fail(connected() ? "clipboard: another client kept the selection" : "X connection lost");
    }
    return {};
  }

  std::vector<std::uint8_t> readNow(ClipboardFormat format) {
    if (!ensureConnected()) return {};
    XcbPtr<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, atoms_.clipboard), nullptr));
    // Events that came before the reply (a SelectionClear among them) are handled first.
    dispatchQueued();
    if (owner == nullptr || owner->owner == XCB_NONE) return {};
    if (owner->owner == window_) {
      if (owned_ && owned_->format == format) return *owned_->data;
      return {};
    }
    // Only what the owner offers is asked for (when it tells).
    const auto offered = offeredTargets();
    auto offers = [&](xcb_atom_t target) {
      return !offered || std::find(offered->begin(), offered->end(), target) != offered->end();
    };
    if (format == ClipboardFormat::Image) {
      if (!offers(atoms_.png)) return {};
      return convert(atoms_.png, atoms_.png).value_or(std::vector<std::uint8_t>{});
    }
    if (offers(atoms_.utf8)) {
      if (auto text = convert(atoms_.utf8, atoms_.utf8)) return std::move(*text);
    }
    // Owners that offer only Latin-1 text.
    if (offers(XCB_ATOM_STRING)) {
      if (auto text = convert(XCB_ATOM_STRING, XCB_ATOM_STRING)) return latin1ToUtf8(*text);
    }
    return {};
  }

  std::optional<std::vector<xcb_atom_t>> offeredTargets() {
    auto list = convert(atoms_.targets, XCB_ATOM_ATOM);
    if (!list) return std::nullopt;
    std::vector<xcb_atom_t> targets(list->size() / sizeof(xcb_atom_t));
    std::memcpy(targets.data(), list->data(), targets.size() * sizeof(xcb_atom_t));
    return targets;
  }

  // Asks the owner for the selection as `target`: nothing when it refuses, answers with another type, does not answer
  // in time or stops sending.
  std::optional<std::vector<std::uint8_t>> convert(xcb_atom_t target, xcb_atom_t type) {
    xcb_delete_property(conn_, window_, atoms_.transfer);
    xcb_convert_selection(conn_, window_, atoms_.clipboard, target, atoms_.transfer, XCB_CURRENT_TIME);
    Event event = waitFor(
        [&](const xcb_generic_event_t* e) {
          if (kind(e) != XCB_SELECTION_NOTIFY) return false;
          const auto* n = reinterpret_cast<const xcb_selection_notify_event_t*>(e);
          return n->requestor == window_ && n->selection == atoms_.clipboard;
        },
        Clock::now() + kReplyTimeout);
    if (event == nullptr) return std::nullopt;
    const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event.get());
    if (notify->property == XCB_NONE || notify->target != target) return std::nullopt;

    auto reply = takeProperty();
    if (reply == nullptr) return std::nullopt;
    // Some owners answer every target with the one format they hold: what comes back must be of the type asked for.
    if (reply->type != atoms_.incr) {
      if (reply->type != type) return std::nullopt;
      const auto* value = static_cast<const std::uint8_t*>(xcb_get_property_value(reply.get()));
      return std::vector<std::uint8_t>(value, value + xcb_get_property_value_length(reply.get()));
    }
    // INCR: deleting the announcement asked for the first step; each step is taken (and deleted) as it comes, until
    // an empty one.
    std::vector<std::uint8_t> data;
    if (xcb_get_property_value_length(reply.get()) >= 4) {
      std::uint32_t announced = 0;
      std::memcpy(&announced, xcb_get_property_value(reply.get()), sizeof announced);
      data.reserve(std::min<std::size_t>(announced, std::size_t{1} << 30));
    }
    for (;;) {
      Event next = waitFor(
          [&](const xcb_generic_event_t* e) {
            if (kind(e) != XCB_PROPERTY_NOTIFY) return false;
            const auto* p = reinterpret_cast<const xcb_property_notify_event_t*>(e);
            return p->window == window_ && p->atom == atoms_.transfer && p->state == XCB_PROPERTY_NEW_VALUE;
          },
          Clock::now() + kReplyTimeout);
      if (next == nullptr) return std::nullopt;
      auto part = takeProperty();
      if (part == nullptr) return std::nullopt;
      const int length = xcb_get_property_value_length(part.get());
      if (length == 0) return data;
      if (part->type != type) return std::nullopt;
      const auto* value = static_cast<const std::uint8_t*>(xcb_get_property_value(part.get()));
      data.insert(data.end(), value, value + length);
    }
  }

  // Reads and deletes the transfer property of our window.
  XcbPtr<xcb_get_property_reply_t> takeProperty() {
    return XcbPtr<xcb_get_property_reply_t>(xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 1, window_, atoms_.transfer, XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4),
        nullptr));
  }

  std::mutex initMutex_;
  bool started_ = false;  // guarded by initMutex_
  std::thread worker_;
  std::atomic<bool> stopping_{false};
  int wakeFd_ = -1;
  std::mutex tasksMutex_;
  std::deque<std::packaged_task<void()>> tasks_;  // guarded by tasksMutex_

  // The worker's own state.
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t window_ = XCB_NONE;
  Atoms atoms_;
  std::size_t chunk_ = 0;
  std::optional<Owned> owned_;
  std::vector<Transfer> transfers_;
};

}  // namespace

std::unique_ptr<Clipboard> NewClipboard() { return std::make_unique<X11Clipboard>(); }

}  // namespace dravonik::platform

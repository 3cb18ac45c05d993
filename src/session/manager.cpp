#include "session/manager.h"

#include "base/log.h"
#include "config/build_settings.h"

namespace dravonik::session {

Result<std::vector<SignalMessage>> DecodeSignalMessages(std::string_view body) {
  auto parsed = DecodeJSON(body);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_array()) return Failf("json: cannot unmarshal {} into a list of signals", parsed->type_name());
  std::vector<SignalMessage> messages;
  for (const Json& row : *parsed) {
    if (!row.is_object()) return Failf("json: cannot unmarshal {} into a signal", row.type_name());
    SignalMessage message;
    if (const auto id = row.find("id"); id != row.end() && !id->is_null()) {
      if (!id->is_number_integer())
        return Failf("json: cannot unmarshal {} into field \"id\" of type int64", id->type_name());
      message.ID = id->get<std::int64_t>();
    }
    for (const auto& [key, target] : {std::pair{"session_id", &message.SessionID},
                                      {"from_side", &message.FromSide},
                                      {"msg_type", &message.MsgType}}) {
      auto value = TextMember(row, key);
      if (!value) return std::unexpected(value.error());
      *target = std::move(*value);
    }
    if (const auto payload = row.find("payload"); payload != row.end()) message.Payload = *payload;
    messages.push_back(std::move(message));
  }
  return messages;
}

Result<OfferPayload> DecodeOfferPayload(const Json& payload) {
  if (!payload.is_object()) return Failf("json: cannot unmarshal {} into the offer payload", payload.type_name());
  OfferPayload offer;
  for (const auto& [key, target] : {std::pair{"type", &offer.Type}, {"sdp", &offer.SDP}}) {
    auto value = TextMember(payload, key);
    if (!value) return std::unexpected(value.error());
    *target = std::move(*value);
  }
  return offer;
}

Result<ICEPayload> DecodeICEPayload(const Json& payload) {
  if (!payload.is_object()) return Failf("json: cannot unmarshal {} into the candidate payload", payload.type_name());
  ICEPayload ice;
  for (const auto& [key, target] :
       {std::pair{"candidate", &ice.Candidate}, {"sdpMid", &ice.SDPMid}, {"usernameFragment", &ice.UsernameFragment}}) {
    auto value = TextMember(payload, key);
    if (!value) return std::unexpected(value.error());
    *target = std::move(*value);
  }
  if (const auto index = payload.find("sdpMLineIndex"); index != payload.end() && !index->is_null()) {
    if (!index->is_number_integer() || index->get<std::int64_t>() < 0 || index->get<std::int64_t>() > 65535)
      return Fail("json: cannot unmarshal into field \"sdpMLineIndex\" of type uint16");
    ice.SDPMLineIndex = index->get<int>();
  }
  return ice;
}

Manager::Manager(const config::Config& config, device::Device& device, Facilities facilities)
    : cfg_(config),
      device_(device),
      injector_(facilities.injector != nullptr ? *facilities.injector : platform::SystemInputInjector()),
      newClipboard_(facilities.newClipboard
                        ? std::move(facilities.newClipboard)
                        : [] { return std::shared_ptr<platform::Clipboard>(platform::NewClipboard()); }),
      keyController_(injector_),
      mouseController_(std::make_shared<input::MouseController>(1920, 1080, injector_)),
      modeState_(stream::NewModeState(std::chrono::steady_clock::now())),
      frameTransport_([this] {
        std::lock_guard lock(mutex_);
        return stream::FrameChannels{videoChannel_, dataChannel_};
      }) {}

void Manager::Stop() {
  {
    std::lock_guard lock(tasksMutex_);
    stopping_ = true;
  }
  stopSignal_.notify_all();
  isStreaming_ = false;
  { std::lock_guard lock(triggerMutex_); }
  triggerSignal_.notify_all();
}

Manager::~Manager() {
  Stop();
  std::vector<Task> tasks;
  {
    std::lock_guard lock(tasksMutex_);
    tasks.swap(tasks_);
  }
  for (Task& task : tasks) task.thread.join();
  stopClipboardMonitoring();
  mouseController_.load()->ShowCursor();
  std::shared_ptr<rtc::PeerConnection> connection;
  {
    std::lock_guard lock(mutex_);
    connection = std::move(peerConnection_);
    dataChannel_.reset();
  }
  if (connection) connection->Close();
}

Result<std::unique_ptr<Manager>> New(const config::Config& config, device::Device& device) {
  if (auto ready = rtc::Initialize(); !ready) return std::unexpected(ready.error());
  auto manager = std::make_unique<Manager>(config, device);

  if (auto name = desktop::GetInputDesktop(); !name) {
    log::Printf("⚠️  Cannot detect desktop: {}", name.error());
    log::Print("   Assuming Session 0 (pre-login) mode");
    manager->isSession0_ = true;
    manager->currentDesktop_ = desktop::DesktopType::Default;
  } else {
    const desktop::DesktopType type = desktop::Classify(*name);
    manager->currentDesktop_ = type;
    manager->isSession0_ = type == desktop::DesktopType::Winlogon;
    if (manager->isSession0_) {
      log::Print("🔒 Running on login screen (Winlogon desktop)");
    } else {
      log::Printf("🖥️  Running on desktop: {}", *name);
    }
  }

  auto capturer = screen::NewCapturerWithMode(manager->isSession0_);
  int width = 1920, height = 1080;
  if (!capturer) {
    log::Printf("⚠️  Screen capturer not available: {}", capturer.error());
    log::Print("   Screen capture will be initialized on first connection");
  } else {
    const screen::Resolution size = (*capturer)->GetResolution();
    width = size.width;
    height = size.height;
    log::Printf("✅ Screen capturer initialized: {}x{} (Session0: {})", width, height, manager->isSession0_);
    manager->screenCapturer_ = *capturer;
  }
  manager->mouseController_ = std::make_shared<input::MouseController>(width, height, manager->injector_);
  manager->cpuMonitor_.Start();
  manager->spawn([raw = manager.get()] { raw->monitorDesktopChanges(); });
  return manager;
}

void Manager::spawn(std::function<void()> task) {
  std::lock_guard lock(tasksMutex_);
  if (stopping_) return;
  // Finished tasks are joined as new ones start, so threads never pile up.
  std::erase_if(tasks_, [](Task& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::thread([task = std::move(task), done] {
                          task();
                          *done = true;
                        }),
                        done});
}

bool Manager::sleepFor(std::chrono::milliseconds duration) {
  std::unique_lock lock(tasksMutex_);
  return !stopSignal_.wait_for(lock, duration, [this] { return stopping_; });
}

std::vector<rtc::IceServer> Manager::iceServers() {
  std::vector<rtc::IceServer> servers;
  for (const char* host : {settings::kStunHost1, settings::kStunHost2}) {
    if (*host != '\0') servers.push_back({{fmt::format("stun:{}:19302", host)}, "", ""});
  }
  if (*settings::kTurnHost != '\0') {
    servers.push_back({{fmt::format("turn:{}:3478", settings::kTurnHost),
                        fmt::format("turn:{}:3478?transport=tcp", settings::kTurnHost)},
                       settings::kTurnUsername,
                       settings::kTurnCredential});
  }
  return servers;
}

backend::Request Manager::backendRequest(std::string method, std::string path,
                                         std::chrono::milliseconds timeout) const {
  // Session requests carry the anonymous key as their bearer token.
  return backend::Request{
      .method = std::move(method), .path = std::move(path), .bearer = cfg_.SupabaseAnonKey, .timeout = timeout};
}

std::string Manager::currentSessionID() const {
  std::lock_guard lock(mutex_);
  return sessionID_;
}

std::shared_ptr<rtc::PeerConnection> Manager::currentConnection() const {
  std::lock_guard lock(mutex_);
  return peerConnection_;
}

std::optional<rtc::PeerConnectionState> Manager::connectionState() const {
  const auto connection = currentConnection();
  if (!connection) return std::nullopt;
  return connection->ConnectionState();
}

void Manager::cleanupConnection(const std::string& reason) {
  log::Printf("🧹 Cleaning up connection (reason: {})", reason);
  isStreaming_ = false;

  if (!currentSessionID().empty()) updateSessionStatus("ended");

  // The fields are emptied under the lock and the objects closed outside it: a clean-up re-entered from the closed
  // connection's state handler finds nothing left to close.
  ChannelPtr channel;
  std::shared_ptr<rtc::PeerConnection> connection;
  {
    std::lock_guard lock(mutex_);
    channel = std::move(dataChannel_);
    connection = std::move(peerConnection_);
    dataChannel_.reset();
    peerConnection_.reset();
    sessionID_.clear();
  }
  if (channel) channel->Close();
  if (connection) connection->Close();
  // The channel's own close report does not come once its connection is let go here: the clipboard monitor that
  // served it stops now.
  {
    std::lock_guard lock(clipboardMutex_);
    if (clipboardMonitor_) clipboardMonitor_->Stop();
  }
  // The closed connection's own report no longer finds it current; the pointer comes back here whatever ended it.
  mouseController_.load()->ShowCursor();
  log::Print("✅ Connection cleaned up - ready for new connections");
}

}  // namespace dravonik::session

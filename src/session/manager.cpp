/*
 * Builds the Manager and runs the life of its one current connection. Offers, kicks and connection
 * events come in on other threads and become steps that post puts on the lifecycle queue. There
 * createConnection fills current_ and cleanupConnection empties it. New prepares WebRTC,
 * constructs the Manager and calls Start, after which ListenForSessions can run discovery.
 */
#include "session/manager.h"

#include "base/log.h"
#include "config/build_settings.h"

namespace dravonik::session {
namespace {

// Both branches yield Function, so a lambda or plain function can serve as the fallback for an
// empty std::function.
template <typename Function, typename Default>
Function orDefault(Function given, Default fallback) {
  return given ? std::move(given) : Function(std::move(fallback));
}

}  // namespace

// Members are initialised in the order the class declares them, not the order written here.
// signaling_, ended_, desktop_, stream_, video_, cpuMonitor_ and clipboard_ must therefore stay
// declared ahead of context_, which is built from them.
Manager::Manager(const config::Config& config, const device::Device& device, platform::InputInjector& injector,
                 const auth::TokenProvider& tokens, Facilities facilities)
    : cfg_(config),
      signaling_(backend::Client(config.SupabaseURL, config.SupabaseAnonKey,
                                 orDefault(std::move(facilities.transport), platform::SendHttp)),
                 device.ID, tokens),
      ended_(signaling_),
      desktop_(injector, orDefault(std::move(facilities.newCapturer), screen::NewCapturerWithMode)),
      video_(facilities.newVideoEncoder ? facilities.newVideoEncoder() : std::make_unique<encoder::Manager>()),
      clipboard_(orDefault(std::move(facilities.newClipboard),
                           [] { return std::shared_ptr<platform::Clipboard>(platform::NewClipboard()); })),
      context_{
          .signaling = signaling_,
          .ended = ended_,
          .desktop = desktop_,
          .stream = stream_,
          .video = video_,
          .cpu = cpuMonitor_,
          .clipboard = clipboard_,
          .newPeerConnection = orDefault(std::move(facilities.newPeerConnection), rtc::PeerConnection::Create),
          .newVideoTrack = orDefault(std::move(facilities.newVideoTrack), rtc::CreateVideoTrack),
          .setupLimit = facilities.setupLimit.value_or(std::chrono::seconds(settings::kSessionSetupTimeoutSeconds))},
      discovery_(signaling_, *this, config.SupabaseURL, facilities.pollPeriod),
      endRetryPeriod_(facilities.endRetryPeriod) {
  // The queue is created last, when every other member exists, so no step can meet a half-built
  // Manager.
  lifecycle_.emplace();
}

// Order matters here. Discovery and the retry task stop first, then closing_ makes post refuse new
// steps and makes those still queued return without doing anything. The final cleanup goes
// straight to lifecycle_, because post would drop it by now, and the reset waits for it to run.
Manager::~Manager() {
  discovery_.Stop();
  endRetry_.Stop();
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  // The last step: a connection that is still up ends cleanly before the lifecycle thread is joined.
  lifecycle_->Post([this] {
    if (CurrentSessionID() != "") cleanupConnection("Agent stopping");
  });
  lifecycle_.reset();
}

Result<std::unique_ptr<Manager>> New(const config::Config& config, const device::Device& device,
                                     platform::InputInjector& injector, const auth::TokenProvider& tokens) {
  if (auto ready = rtc::Initialize(); !ready) return std::unexpected(ready.error());
  auto manager = std::make_unique<Manager>(config, device, injector, tokens);
  manager->Start();
  return manager;
}

void Manager::Start() {
  // Comes before the encoder is configured, since the size used below is taken from the capturer
  // this finds.
  desktop_.Detect();
  // The encoder keeps the size the screen has now; without a capturer yet, that of a common screen.
  encoder::Config encoding{.Width = 1920, .Height = 1080, .Bitrate = 2000, .Framerate = 30, .KeyframeInterval = 90};
  if (const auto capturer = desktop_.Capturer()) {
    const screen::Resolution size = capturer->GetResolution();
    encoding.Width = size.width;
    encoding.Height = size.height;
  }
  video_.Init(encoding);
  cpuMonitor_.Start();
  log::Printf("🎬 Video encoder: {}", video_.Name());
  desktop_.StartWatching();
  // Sessions that ended while the backend was unreachable are marked once it is back.
  endRetry_.Start(endRetryPeriod_, [this] { ended_.Retry(); });
}

void Manager::ListenForSessions() { discovery_.Run(); }

void Manager::Stop() { discovery_.Stop(); }

void Manager::post(std::function<void()> step) {
  // Held across both the check and the Post. The destructor sets closing_ under the same mutex
  // before it resets lifecycle_, so a caller that got past the check is done with the queue by
  // then.
  std::lock_guard lock(mutex_);
  if (closing_) return;
  lifecycle_->Post([this, step = std::move(step)] {
    {
      // Checked again when the step's turn comes, for steps queued before closing began. The lock
      // is released before step() runs, because steps lock mutex_ themselves and a std::mutex
      // cannot be locked twice by one thread.
      std::lock_guard closing(mutex_);
      if (closing_) return;
    }
    step();
  });
}

std::string Manager::CurrentSessionID() const {
  std::lock_guard lock(mutex_);
  return current_ ? current_->SessionID() : std::string();
}

DiscoveryHost::Current Manager::CurrentSession() const {
  // One lock for both reads, so the ID and the connected flag describe the same connection.
  std::lock_guard lock(mutex_);
  if (!current_) return {};
  return {current_->SessionID(), true, current_->State() == rtc::PeerConnectionState::Connected};
}

void Manager::OnOffer(Session session, OfferSource source) {
  post([this, session = std::move(session), source] {
    if (source == OfferSource::Controller) {
      handleSession(session);
    } else {
      handleWebSession(session);
    }
  });
}

void Manager::OnKicked(const std::string& sessionID) {
  post([this, sessionID] {
    // Compared when the step runs, not when the kick was found. If an offer queued earlier has
    // already replaced session A with B, a kick for A does nothing to B.
    if (CurrentSessionID() == sessionID) cleanupConnection("Kicked by new controller");
  });
}

void Manager::onConnectionEvent(const std::weak_ptr<Connection>& connection, const ConnectionEvent& event) {
  // Only the current connection is held by anyone: a report of one that was replaced or ended meanwhile finds it
  // gone.
  const auto reporting = connection.lock();
  if (!reporting) return;
  switch (event.kind) {
    case ConnectionEvent::Kind::Connected:
      reporting->OnConnected();
      break;
    case ConnectionEvent::Kind::Ended:
      cleanupConnection(event.reason);
      break;
  }
}

std::shared_ptr<Connection> Manager::createConnection(const std::string& sessionID, OfferSource source) {
  if (CurrentSessionID() != "") {
    log::Print("🔄 Closing existing peer connection for new connection...");
    cleanupConnection("New connection requested");
  }
  // The callback only posts. This method itself runs as a lifecycle step, so an event raised while
  // Create is still working waits until the step is over, when current_ is already set.
  auto created = Connection::Create(context_, sessionID, source, IceServers(),
                                    [this](std::weak_ptr<Connection> connection, ConnectionEvent event) {
                                      post([this, connection = std::move(connection), event = std::move(event)] {
                                        onConnectionEvent(connection, event);
                                      });
                                    });
  if (!created) {
    log::Printf("Failed to create peer connection: {}", created.error());
    return nullptr;
  }
  std::lock_guard lock(mutex_);
  current_ = *created;
  return current_;
}

// Takes the connection out of current_ under the lock but ends it outside, so discovery's reads
// are not held up while End works. Moving from the shared_ptr leaves it null, so a second call
// finds nothing to end and only logs.
void Manager::cleanupConnection(const std::string& reason) {
  std::shared_ptr<Connection> ending;
  {
    std::lock_guard lock(mutex_);
    ending = std::move(current_);
  }
  if (!ending) {
    log::Printf("🧹 Cleaning up connection (reason: {})", reason);
    log::Print("✅ Connection cleaned up - ready for new connections");
    return;
  }
  ending->End(reason);
}

}  // namespace dravonik::session

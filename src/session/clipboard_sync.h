#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/serial_queue.h"
#include "clipboard/monitor.h"
#include "clipboard/receiver.h"
#include "platform/clipboard.h"
#include "session/channels.h"

namespace dravonik::session {

// The local clipboard as all connections share it: the writer of what controllers send is made at its first use
// and lives with the process, so that what a controller copied stays in the clipboard after it leaves.
class LocalClipboard {
 public:
  using Factory = std::function<std::shared_ptr<platform::Clipboard>()>;

  explicit LocalClipboard(Factory newClipboard);

  // A new connection to the system clipboard (each monitor has its own).
  std::shared_ptr<platform::Clipboard> Open() const { return newClipboard_(); }
  std::shared_ptr<clipboard::Receiver> Receiver();
  // The image the monitors of all connections have dealt with last.
  const std::shared_ptr<clipboard::SeenImage>& SeenImage() const { return seenImage_; }

 private:
  Factory newClipboard_;
  const std::shared_ptr<clipboard::SeenImage> seenImage_ = std::make_shared<clipboard::SeenImage>();
  std::mutex mutex_;
  std::shared_ptr<clipboard::Receiver> receiver_;
};

// One connection's clipboard sync: a monitor that sends each new local text or image on the default data channel
// while that channel is open, and the controller's contents written into the local clipboard without coming back.
// Monitors end with the connection; none outlives it. Clipboard work (starting a monitor, decoding and writing what the
// controller sent) runs on a worker thread of the connection's own, never on the caller's: the callers are the channel
// callbacks, which input and the streaming loop depend on.
class ClipboardSync {
 public:
  ClipboardSync(LocalClipboard& local, const Channels& channels);
  ClipboardSync(const ClipboardSync&) = delete;
  ClipboardSync& operator=(const ClipboardSync&) = delete;
  // Stops every monitor of the connection and waits for them.
  ~ClipboardSync();

  // The default data channel opened (a newer monitor replaces the one before) or closed.
  void StartMonitoring();
  void StopMonitoring();
  // Stops the monitors, finishes what the controller sent and waits for the threads.
  void Stop();

  // The controller's contents, applied in the order they came; the control channel's are reported with a sign and a
  // success line, the default channel's quietly.
  void SetText(std::string text, bool fromControlChannel);
  void SetImage(std::string base64, bool fromControlChannel);

  // Waits until the work handed over so far is done. Not from the worker itself.
  void Drain();

 private:
  void applyText(const std::string& text, bool fromControlChannel);
  void applyImage(const std::string& base64, bool fromControlChannel);
  void sendText(const std::string& text);
  void sendImage(const std::vector<std::uint8_t>& png);
  std::shared_ptr<clipboard::Monitor> current();
  // Hands the job to the worker; dropped once stopped.
  void post(std::function<void()> job);

  LocalClipboard& local_;
  const Channels& channels_;
  std::mutex mutex_;
  bool stopped_ = false;
  std::unique_ptr<SerialQueue> worker_ = std::make_unique<SerialQueue>();
  std::shared_ptr<clipboard::Monitor> monitor_;
  // Replaced monitors: stopped at once, their threads joined when the connection ends (not on the WebRTC thread that
  // opened the newer one).
  std::vector<std::shared_ptr<clipboard::Monitor>> retired_;
};

}  // namespace dravonik::session

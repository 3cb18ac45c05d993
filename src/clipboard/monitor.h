#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "platform/clipboard.h"

namespace dravonik::clipboard {

// Contents larger than these are not sent to the controller.
inline constexpr std::size_t kMaxTextBytes = 10 * 1024 * 1024;
inline constexpr std::size_t kMaxImageBytes = 50 * 1024 * 1024;

// What the monitors of this process made of the last clipboard image they looked at, by the digest of its raw bytes:
// the PNG it became, or that it was refused. The monitors of later connections share it: they send that PNG again
// without decoding anything, and leave a refused image alone.
class SeenImage {
 public:
  struct Outcome {
    bool refused = false;
    std::vector<std::uint8_t> png;  // what is sent, unless refused
  };

  std::optional<Outcome> Find(const std::string& digest) const;
  void Converted(std::string digest, std::vector<std::uint8_t> png);
  void Refused(std::string digest);

 private:
  mutable std::mutex mutex_;
  std::string digest_;
  Outcome outcome_;
};

// Watches the local clipboard every 500 ms and reports each new text and image once. Contents are told apart by their
// digests, which the receiving side also records (RememberText, RememberImage) so that what the controller sent is
// not sent back. Images are told apart by their raw bytes before anything is decoded; what became of an image is kept
// in the SeenImage that monitors share, so that it is decoded once however many connections report it.
class Monitor {
 public:
  explicit Monitor(std::shared_ptr<platform::Clipboard> clipboard,
                   std::shared_ptr<SeenImage> seenImage = std::make_shared<SeenImage>());
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;
  // Stops the polling thread and waits for it.
  ~Monitor();

  // Set before Start.
  std::function<void(const std::string&)> onTextChange;
  std::function<void(const std::vector<std::uint8_t>&)> onImageChange;

  // Does nothing once the monitor was stopped.
  Result<> Start();
  // Ends the polling thread soon and keeps a poll under way from doing more work; a second call does nothing. Does not
  // wait for the thread (the destructor does).
  void Stop();
  void RememberText(std::string_view text);
  void RememberImage(std::span<const std::uint8_t> image);

  // One poll; the polling thread calls it every 500 ms. A stopped monitor's poll does nothing.
  void checkClipboard();

 private:
  void monitorLoop();
  bool stopRequested();
  void checkImage();

  std::shared_ptr<platform::Clipboard> clipboard_;
  std::mutex hashMutex_;  // the digests, each replaced whole
  std::string lastTextHash_;
  std::string lastImageHash_;
  std::shared_ptr<SeenImage> seenImage_;

  std::mutex stopMutex_;
  std::condition_variable stopChan_;
  bool stopped_ = false;
  bool running_ = false;  // under stopMutex_
  std::thread thread_;
};

}  // namespace dravonik::clipboard

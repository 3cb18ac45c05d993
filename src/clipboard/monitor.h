#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "platform/clipboard.h"

namespace dravonik::clipboard {

// Contents larger than these are not sent to the controller.
inline constexpr std::size_t kMaxTextBytes = 10 * 1024 * 1024;
inline constexpr std::size_t kMaxImageBytes = 50 * 1024 * 1024;

// The clipboard image that the monitors of this process dealt with last, by the digest of its raw bytes: sent,
// refused, or written by a controller. The monitors of later connections share it, so that an image already seen is
// not decoded again.
class SeenImage {
 public:
  // True when the digest is not the one remembered; it is remembered from now on.
  bool Claim(const std::string& digest);
  // A claimed image that was neither sent nor refused (its monitor stopped first) counts as not seen again.
  void Release(const std::string& digest);
  void Remember(std::string digest);

 private:
  std::mutex mutex_;
  std::string digest_;
};

// Watches the local clipboard every 500 ms and reports each new text and image once. Contents are told apart by their
// digests, which the receiving side also records (RememberText, RememberImage) so that what the controller sent is
// not sent back. Images are told apart by their raw bytes before anything is decoded, also across monitors sharing
// one SeenImage.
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
  std::mutex hashMutex_;  // the text digest, replaced whole
  std::string lastTextHash_;
  std::shared_ptr<SeenImage> seenImage_;

  std::mutex stopMutex_;
  std::condition_variable stopChan_;
  bool stopped_ = false;
  bool running_ = false;  // under stopMutex_
  std::thread thread_;
};

}  // namespace dravonik::clipboard

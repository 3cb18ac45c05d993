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

// Watches the local clipboard every 500 ms and reports each new text and image once. Contents are told apart by their
// digests, which the receiving side also records (RememberText, RememberImage) so that what the controller sent is
// not sent back.
class Monitor {
 public:
  explicit Monitor(std::shared_ptr<platform::Clipboard> clipboard);
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;
  // Stops the polling thread and waits for it.
  ~Monitor();

  // Set before Start.
  std::function<void(const std::string&)> onTextChange;
  std::function<void(const std::vector<std::uint8_t>&)> onImageChange;

  Result<> Start();
  // Ends the polling thread soon; a second call does nothing. Does not wait for the thread (the destructor does).
  void Stop();
  void RememberText(std::string_view text);
  void RememberImage(std::span<const std::uint8_t> image);

  // One poll; the polling thread calls it every 500 ms.
  void checkClipboard();

 private:
  void monitorLoop();

  std::shared_ptr<platform::Clipboard> clipboard_;
  std::mutex hashMutex_;  // the two digests, each replaced whole
  std::string lastTextHash_;
  std::string lastImageHash_;

  std::mutex stopMutex_;
  std::condition_variable stopChan_;
  bool stopped_ = false;
  bool running_ = false;  // under stopMutex_
  std::thread thread_;
};

}  // namespace dravonik::clipboard

#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "files/service.h"

namespace dravonik::files {

// The file manager of one connection on a worker thread of its own. The WebRTC callbacks only queue messages here;
// file input and output and sending happen on the worker, one message after another in arrival order. A download
// paces itself on the file channel's buffered amount, so no more than about kHighWater bytes wait in the channel.
// Stop (or the destructor) ends the worker: a download stops at its next chunk, queued messages are dropped, and
// every upload still open is closed and its partial file removed.
class Handler {
 public:
  static constexpr std::uint64_t kHighWater = 1 << 20;
  static constexpr std::uint64_t kLowWater = 256 << 10;

  struct Targets {
    std::function<Channel()> fileChannel;
    std::function<Channel()> defaultChannel;
    std::string downloadDir;
  };

  explicit Handler(Targets targets);
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;
  ~Handler();

  // The file channel arrived: its buffered-amount callback wakes a paced download.
  void AttachFileChannel(const Channel& channel);

  // A message of the file channel, or a transfer message forwarded from the default data channel.
  void OnFileChannelMessage(std::span<const std::uint8_t> data);
  void OnForwardedMessage(std::string json);
  // The default data channel's requests.
  void OnDirListRequest(std::string path);
  void OnDrivesListRequest();
  void OnFileRequest(std::string remotePath);

  void Stop();

 private:
  void post(std::function<void(Service&)> job);
  void run();
  bool waitForRoom(const Channel& channel);
  void wake();

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::deque<std::function<void(Service&)>> jobs_;
  Service service_;
  std::thread worker_;
};

}  // namespace dravonik::files

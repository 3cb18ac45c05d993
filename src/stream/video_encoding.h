#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/serial_queue.h"
#include "encoder/manager.h"
#include "screen/image.h"

namespace dravonik::stream {

// What the controller's switches reach of the process's video encoder: its name (H.264 needs "openh264"), key-frame
// requests and the bit rate. None of them waits for an encode in progress.
class VideoSwitches {
 public:
  virtual ~VideoSwitches() = default;

  virtual std::string Name() const = 0;
  // The next frame is to be a key frame.
  virtual void RequestKeyFrame() = 0;
  // Changes the bit rate (kbit/s) and logs the outcome, in the background.
  virtual void SetBitrate(int kbps) = 0;
};

// The process's video encoder as the streaming side uses it: one per process, made at start and kept for every
// session. The streaming thread encodes through it. The connection's callbacks (key-frame requests of the peer, the
// controller's mode and bit-rate switches) run on the WebRTC event thread and never wait for an encode in progress:
// a key-frame request is taken up by the next encode, a bit-rate change runs on a worker of its own.
class VideoEncoding : public VideoSwitches {
 public:
  explicit VideoEncoding(std::unique_ptr<encoder::Manager> encoder);
  VideoEncoding(const VideoEncoding&) = delete;
  VideoEncoding& operator=(const VideoEncoding&) = delete;
  // Finishes the bit-rate changes asked for and joins the worker.
  ~VideoEncoding() override;

  // Initialises the encoder for the screen: OpenH264, else the JPEG stand-by. When neither starts it logs why; the
  // encoder is then "none" and H.264 stays unavailable.
  void Init(const encoder::Config& config);
  // The encoder's name as Init left it: "openh264", "software-jpeg" ("none" before Init or when it failed).
  std::string Name() const override;

  // One frame: H.264 (Annex B), empty when the encoder skipped it. A key frame when one was requested since the
  // last encode. On the streaming thread.
  Result<std::vector<std::uint8_t>> Encode(const screen::RGBAImage& frame);

  // The next frame is to be a key frame. Never waits.
  void RequestKeyFrame() override;
  // Changes the bit rate (kbit/s) and logs the outcome, on the worker. Never waits.
  void SetBitrate(int kbps) override;
  // Waits until the bit-rate changes asked for so far are done.
  void Drain();

 private:
  const std::unique_ptr<encoder::Manager> encoder_;
  std::atomic<bool> keyFrameWanted_{false};
  mutable std::mutex mutex_;  // name_
  std::string name_ = "none";
  // Declared last: drained and joined first.
  SerialQueue worker_;
};

}  // namespace dravonik::stream

#pragma once

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "encoder/encoder.h"
#include "encoder/manager.h"

namespace dravonik {

// What a FakeEncoder was asked, and how it answers; shared with the test, which may change the answers while the
// encoder is in use.
struct FakeEncoderScript {
  enum class Answer { Frame, Skip, Fail, Throw };

  mutable std::mutex mutex;
  bool initFails = false;
  bool setBitrateFails = false;
  Answer answer = Answer::Frame;
  std::vector<encoder::Config> inits;           // every Init
  std::vector<bool> keyFrames;                  // the key-frame flag of every Encode
  std::vector<int> bitrates;                    // every SetBitrate
  std::vector<std::thread::id> bitrateThreads;  // and the thread it ran on

  void Set(Answer next) {
    std::lock_guard lock(mutex);
    answer = next;
  }
  std::vector<bool> KeyFrames() const {
    std::lock_guard lock(mutex);
    return keyFrames;
  }
  std::vector<int> Bitrates() const {
    std::lock_guard lock(mutex);
    return bitrates;
  }
};

// An encoder with a name of choice whose answers the script gives: a frame is one byte per key-frame flag (5 for a
// key frame, 1 otherwise) behind a start code.
class FakeEncoder : public encoder::Encoder {
 public:
  FakeEncoder(std::string name, std::shared_ptr<FakeEncoderScript> script)
      : name_(std::move(name)), script_(std::move(script)) {}

  Result<> Close() override { return {}; }
  Result<std::vector<std::uint8_t>> Encode(const screen::RGBAImage&, bool keyFrame) override {
    std::lock_guard lock(script_->mutex);
    script_->keyFrames.push_back(keyFrame);
    switch (script_->answer) {
      case FakeEncoderScript::Answer::Frame:
        return std::vector<std::uint8_t>{0, 0, 0, 1, static_cast<std::uint8_t>(keyFrame ? 5 : 1)};
      case FakeEncoderScript::Answer::Skip:
        return std::vector<std::uint8_t>{};
      case FakeEncoderScript::Answer::Fail:
        return Fail("encode failed: -1");
      case FakeEncoderScript::Answer::Throw:
        throw std::runtime_error("fault inside the encoder");
    }
    return Fail("unreachable");
  }
  Result<> Init(const encoder::Config& config) override {
    std::lock_guard lock(script_->mutex);
    script_->inits.push_back(config);
    if (script_->initFails) return Fail(name_ + " cannot start");
    return {};
  }
  std::string Name() const override { return name_; }
  Result<> SetBitrate(int kbps) override {
    std::lock_guard lock(script_->mutex);
    script_->bitrates.push_back(kbps);
    script_->bitrateThreads.push_back(std::this_thread::get_id());
    if (script_->setBitrateFails) return Fail("failed to set bitrate: -2");
    return {};
  }

 private:
  const std::string name_;
  const std::shared_ptr<FakeEncoderScript> script_;
};

// An encoder front whose OpenH264 and stand-by encoders are fakes following `h264` and `standBy`.
inline std::unique_ptr<encoder::Manager> NewFakeEncoderManager(std::shared_ptr<FakeEncoderScript> h264,
                                                               std::shared_ptr<FakeEncoderScript> standBy) {
  return std::make_unique<encoder::Manager>(
      encoder::Manager::Factories{[h264] { return std::make_unique<FakeEncoder>("openh264", h264); },
                                  [standBy] { return std::make_unique<FakeEncoder>("software-jpeg", standBy); }});
}

}  // namespace dravonik

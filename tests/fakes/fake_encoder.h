#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "encoder/encoder.h"
#include "encoder/manager.h"

namespace dravonik {

// An encoder that encodes nothing: it records what it is asked in a record the test keeps, answers Encode as the
// record says (which the test may change while the encoder is in use), and Init or SetBitrate can be made to fail.
class FakeEncoder : public encoder::Encoder {
 public:
  // Frame: an access unit of a start code and one byte, 5 for a key frame and 1 otherwise; Skip: nothing (a frame the
  // encoder skipped); Fail: an error; Throw: a fault escaping the encoder.
  enum class Answer { Frame, Skip, Fail, Throw };

  struct Record {
    std::mutex mu;
    Answer answer = Answer::Frame;
    std::vector<encoder::Config> inits;
    std::vector<bool> keyFrames;  // the key-frame flag of each Encode
    std::vector<int> bitrates;
    std::vector<std::thread::id> bitrateThreads;  // where each SetBitrate ran

    void Set(Answer next) {
      std::lock_guard lock(mu);
      answer = next;
    }
    std::vector<bool> KeyFrames() {
      std::lock_guard lock(mu);
      return keyFrames;
    }
    std::vector<int> Bitrates() {
      std::lock_guard lock(mu);
      return bitrates;
    }
  };

  FakeEncoder(std::string name, std::shared_ptr<Record> record, std::string initError = "",
              std::string bitrateError = "")
      : name_(std::move(name)),
        record_(std::move(record)),
        initError_(std::move(initError)),
        bitrateError_(std::move(bitrateError)) {}

  Result<> Close() override { return {}; }
  Result<std::vector<std::uint8_t>> Encode(const screen::RGBAImage&, bool keyFrame) override {
    std::lock_guard lock(record_->mu);
    record_->keyFrames.push_back(keyFrame);
    switch (record_->answer) {
      case Answer::Frame:
        return std::vector<std::uint8_t>{0, 0, 0, 1, static_cast<std::uint8_t>(keyFrame ? 5 : 1)};
      case Answer::Skip:
        return std::vector<std::uint8_t>{};
      case Answer::Fail:
        return Fail("encode failed: -1");
      case Answer::Throw:
        throw std::runtime_error("fault inside the encoder");
    }
    return Fail("unknown answer");
  }
  Result<> Init(const encoder::Config& config) override {
    std::lock_guard lock(record_->mu);
    record_->inits.push_back(config);
    if (!initError_.empty()) return Fail(initError_);
    return {};
  }
  std::string Name() const override { return name_; }
  Result<> SetBitrate(int kbps) override {
    std::lock_guard lock(record_->mu);
    record_->bitrates.push_back(kbps);
    record_->bitrateThreads.push_back(std::this_thread::get_id());
    if (!bitrateError_.empty()) return Fail(bitrateError_);
    return {};
  }

 private:
  std::string name_;
  std::shared_ptr<Record> record_;
  std::string initError_;
  std::string bitrateError_;
};

// An encoder front whose OpenH264 encoder ("openh264") and JPEG stand-by ("software-jpeg") are fakes keeping their
// records in `openH264` and `standBy`; an error text makes that encoder's Init fail with it.
inline std::unique_ptr<encoder::Manager> NewFakeEncoderManager(std::shared_ptr<FakeEncoder::Record> openH264,
                                                               std::shared_ptr<FakeEncoder::Record> standBy,
                                                               std::string openH264InitError = "",
                                                               std::string standByInitError = "",
                                                               std::string bitrateError = "") {
  return std::make_unique<encoder::Manager>(encoder::Manager::Factories{
      [=] { return std::make_unique<FakeEncoder>("openh264", openH264, openH264InitError, bitrateError); },
      [=] { return std::make_unique<FakeEncoder>("software-jpeg", standBy, standByInitError, bitrateError); }});
}

}  // namespace dravonik

#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "encoder/encoder.h"

namespace dravonik {

// An encoder that encodes nothing: it records what it is asked in a record the test keeps, and Init or SetBitrate can
// be made to fail.
class FakeEncoder : public encoder::Encoder {
 public:
  struct Record {
    std::mutex mu;
    std::vector<encoder::Config> inits;
    std::vector<bool> keyFrames;  // the key-frame flag of each Encode
    std::vector<int> bitrates;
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
    return std::vector<std::uint8_t>{keyFrame ? std::uint8_t{1} : std::uint8_t{0}};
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
    if (!bitrateError_.empty()) return Fail(bitrateError_);
    return {};
  }

 private:
  std::string name_;
  std::shared_ptr<Record> record_;
  std::string initError_;
  std::string bitrateError_;
};

}  // namespace dravonik

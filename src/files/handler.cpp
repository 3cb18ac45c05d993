/*
 * Turns callbacks into jobs that run on one worker thread and slows downloads to the pace of the
 * channel. The mutex guards stopping_ and jobs_; service_ has no lock, because only the worker
 * uses it until Stop has joined that thread. One condition variable serves both the wait for jobs
 * and the wait for room, so every change wakes all waiters.
 */
#include "files/handler.h"

#include <chrono>

#include "base/log.h"

namespace dravonik::files {

Handler::Handler(Targets targets)
    : service_({.fileChannel = std::move(targets.fileChannel),
                .defaultChannel = std::move(targets.defaultChannel),
                .downloadDir = std::move(targets.downloadDir),
                .waitForRoom = [this](const Channel& channel) { return waitForRoom(channel); }}),
      worker_([this] { run(); }) {}

Handler::~Handler() { Stop(); }

void Handler::AttachFileChannel(const Channel& channel) {
  channel->SetBufferedAmountLowThreshold(kLowWater);
  channel->OnBufferedAmountLow([this] { wake(); });
  // A closing channel ends a download waiting for room.
  channel->OnClose([this] {
    log::Print("📁 File channel closed");
    wake();
  });
}

// Taking the mutex, even briefly, makes sure a waiter that has just checked its condition is
// really asleep before the notification, which would otherwise be lost.
void Handler::wake() {
  { std::lock_guard lock(mutex_); }
  changed_.notify_all();
}

void Handler::post(std::function<void(Service&)> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
  }
  changed_.notify_all();
}

void Handler::OnFileChannelMessage(std::span<const std::uint8_t> data) {
  // The bytes are copied because the job runs after the callback has returned.
  post([bytes = std::vector<std::uint8_t>(data.begin(), data.end())](Service& service) {
    if (auto handled = service.HandleIncomingData(bytes); !handled)
      log::Printf("❌ File transfer error: {}", handled.error());
  });
}

void Handler::OnForwardedMessage(std::string json) {
  post([json = std::move(json)](Service& service) {
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
    if (auto handled = service.HandleIncomingData(bytes); !handled)
      log::Printf("File transfer error: {}", handled.error());
  });
}

void Handler::OnDirListRequest(std::string path) {
  post([path = std::move(path)](Service& service) { service.HandleDirListRequest(path); });
}

void Handler::OnDrivesListRequest() {
  post([](Service& service) { service.HandleDrivesListRequest(); });
}

void Handler::OnFileRequest(std::string remotePath) {
  post([path = std::move(remotePath)](Service& service) { service.HandleFileRequest(path); });
}

bool Handler::waitForRoom(const Channel& channel) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return false;
    // A channel that is closed also returns true; only stopping gives false.
    if (!rtc::IsOpen(channel) || channel->BufferedAmount() <= kHighWater) return true;
    // The low-water callback wakes this; the period only guards against a wake-up lost to a closing channel.
    changed_.wait_for(lock, std::chrono::milliseconds(200));
  }
}

void Handler::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (stopping_) break;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    // The job runs unlocked: a download calls waitForRoom, which takes this same non-recursive
    // mutex, and callbacks must be able to queue meanwhile.
    lock.unlock();
    job(service_);
    lock.lock();
  }
  jobs_.clear();
}

void Handler::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && !worker_.joinable()) return;
    stopping_ = true;
  }
  changed_.notify_all();
  // The join must come before Abort, as the worker may still be using service_. A job must not
  // call Stop, since a thread cannot join itself.
  if (worker_.joinable()) worker_.join();
  service_.Abort();
}

}  // namespace dravonik::files

#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace dravonik {

// The aiortc peer of tests/e2e/rtc_peer.py as a child process: JSON commands to its standard input, JSON events from
// its standard output (read by an owned thread). Paths come from the build: DRAVONIK_PYTHON, DRAVONIK_RTC_PEER.
class AiortcPeer {
 public:
  explicit AiortcPeer(const std::vector<std::string>& labels) {
    int input[2];
    int output[2];
    // Close-on-exec, so that no other child keeps this peer's input open.
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> args = {DRAVONIK_PYTHON, DRAVONIK_RTC_PEER};
    args.insert(args.end(), labels.begin(), labels.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(input[0], 0);
      dup2(output[1], 1);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(input[0]);
    close(output[1]);
    input_ = fdopen(input[1], "w");
    outputFd_ = output[0];
    reader_ = std::thread([this] { Read(); });
  }

  ~AiortcPeer() {
    {
      std::lock_guard lock(writeMutex_);
      if (input_) fclose(input_);
      input_ = nullptr;
    }
    Signal(SIGCONT);
    // Exits at the end of its input; a peer that does not is killed.
    for (int i = 0; i < 50 && !Exited(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!Exited()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    reader_.join();
    close(outputFd_);
  }

  AiortcPeer(const AiortcPeer&) = delete;
  AiortcPeer& operator=(const AiortcPeer&) = delete;

  void Send(const nlohmann::json& command) {
    std::lock_guard lock(writeMutex_);
    if (!input_) return;
    const std::string line = command.dump() + "\n";
    fwrite(line.data(), 1, line.size(), input_);
    fflush(input_);
  }

  // Waits for the next event (after earlier ones matched) for which `match` holds; throws on time-out.
  nlohmann::json WaitFor(const std::function<bool(const nlohmann::json&)>& match,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (std::size_t i = 0; i < events_.size(); ++i) {
        if (match(events_[i])) {
          nlohmann::json event = events_[i];
          events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
          return event;
        }
      }
      if (ended_) throw std::runtime_error("aiortc peer ended");
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
        throw std::runtime_error("aiortc peer: no such event in time");
      }
    }
  }

  nlohmann::json WaitForEvent(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return WaitFor([&](const nlohmann::json& event) { return event["event"] == name; }, timeout);
  }

  void Signal(int number) {
    if (!Exited()) kill(pid_, number);
  }

 private:
  bool Exited() {
    if (reaped_) return true;
    reaped_ = waitpid(pid_, nullptr, WNOHANG) == pid_;
    return reaped_;
  }

  void Read() {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      const ssize_t size = read(outputFd_, chunk, sizeof chunk);
      if (size <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(size));
      for (std::size_t end; (end = buffer.find('\n')) != std::string::npos; buffer.erase(0, end + 1)) {
        auto event = nlohmann::json::parse(buffer.substr(0, end), nullptr, false);
        if (event.is_discarded()) continue;
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        changed_.notify_all();
      }
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  std::mutex writeMutex_;
  FILE* input_ = nullptr;
  int outputFd_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<nlohmann::json> events_;
  bool ended_ = false;
  std::thread reader_;
};

}  // namespace dravonik

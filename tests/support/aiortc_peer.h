#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
//
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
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

#ifdef _WIN32
// The peer is a Linux process; these are the numbers its kill(1) takes.
#ifndef SIGKILL
#define SIGKILL 9
#endif
#ifndef SIGCONT
#define SIGCONT 18
#endif
#ifndef SIGSTOP
#define SIGSTOP 19
#endif
#endif

namespace dravonik {

// The aiortc peer of tests/e2e/rtc_peer.py as a child process: JSON commands to its standard input, JSON events from
// its standard output (read by an owned thread). Paths come from the build: DRAVONIK_PYTHON, DRAVONIK_RTC_PEER.
//
// A Windows test under Wine starts the same Linux peer: Wine runs a Linux program named by its Z: path, but without a
// handle and with no pipes, so tests/tools/stdio-over-tcp (DRAVONIK_STDIO_OVER_TCP) connects the peer's standard
// input and output to a loopback socket of the test and tells the peer's process id, which kill(1) then signals.
class AiortcPeer {
 public:
#ifdef _WIN32
  explicit AiortcPeer(const std::vector<std::string>& labels) {
    static const bool started = [] {
      WSADATA data;
      return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) throw std::runtime_error("WSAStartup failed");
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      closesocket(listener);
      throw std::runtime_error("listening socket failed");
    }
    std::string command = std::string("/bin/bash ") + DRAVONIK_STDIO_OVER_TCP + " " +
                          std::to_string(ntohs(address.sin_port)) + " " + DRAVONIK_PYTHON + " " + DRAVONIK_RTC_PEER;
    for (const std::string& label : labels) command += " " + label;
    Start(command);
    // The peer connects within seconds or not at all. Under Wine on a busy machine select() now and then comes back
    // early with nothing: it is asked again until the time is up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (socket_ == INVALID_SOCKET && std::chrono::steady_clock::now() < deadline) {
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(listener, &readable);
      timeval timeout{1, 0};
      if (select(0, &readable, nullptr, nullptr, &timeout) == 1) socket_ = accept(listener, nullptr, nullptr);
    }
    closesocket(listener);
    if (socket_ == INVALID_SOCKET) throw std::runtime_error("aiortc peer did not connect");
    reader_ = std::thread([this] { Read(); });
    pid_ = WaitForEvent("pid")["pid"].get<int>();
  }

  ~AiortcPeer() {
    {
      std::lock_guard lock(writeMutex_);
      shutdown(socket_, SD_SEND);
      inputOpen_ = false;
    }
    Signal(SIGCONT);
    // Exits at the end of its input, which closes the socket; a peer that does not is killed.
    if (!WaitForEnd(std::chrono::seconds(5))) {
      Signal(SIGKILL);
      WaitForEnd(std::chrono::seconds(10));
    }
    // The socket ends with the peer's process; after the wait above the reader is done or gives up with the socket.
    shutdown(socket_, SD_BOTH);
    reader_.join();
    closesocket(socket_);
  }
#else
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
#endif

  AiortcPeer(const AiortcPeer&) = delete;
  AiortcPeer& operator=(const AiortcPeer&) = delete;

  void Send(const nlohmann::json& command) {
    const std::string line = command.dump() + "\n";
    std::lock_guard lock(writeMutex_);
#ifdef _WIN32
    for (std::size_t sent = 0; inputOpen_ && sent < line.size();) {
      const int size = send(socket_, line.data() + sent, static_cast<int>(line.size() - sent), 0);
      if (size <= 0) return;
      sent += static_cast<std::size_t>(size);
    }
#else
    if (!input_) return;
    fwrite(line.data(), 1, line.size(), input_);
    fflush(input_);
#endif
  }

  // Waits for the next event (after earlier ones matched) for which `match` holds; throws on time-out.
  nlohmann::json WaitFor(const std::function<bool(const nlohmann::json&)>& match,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20),
                         const std::string& what = "such event") {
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
        throw std::runtime_error("aiortc peer: no " + what + " in time");
      }
    }
  }

  nlohmann::json WaitForEvent(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return WaitFor([&](const nlohmann::json& event) { return event["event"] == name; }, timeout,
                   "\"" + name + "\" event");
  }

#ifdef _WIN32
  // Wine keeps one handle of its own for every Linux program started (and gives the caller none): a handle count
  // leaves these out.
  static int LinuxProgramsStarted() { return linuxProgramsStarted; }

  // Asynchronous: kill(1) runs as a Linux process of its own that Wine gives no handle for.
  void Signal(int number) {
    if (!WaitForEnd(std::chrono::milliseconds(0)))
      Start("/bin/kill -" + std::to_string(number) + " " + std::to_string(pid_));
  }

 private:
  // Starts a Linux program; its path on the Z: drive, which Wine maps to the root folder.
  static void Start(std::string command) {
    ++linuxProgramsStarted;
    command = "Z:" + command;
    std::wstring wide(command.begin(), command.end());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, wide.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
      throw std::runtime_error("failed to start " + command);
    }
    if (process.hThread) CloseHandle(process.hThread);
    if (process.hProcess) CloseHandle(process.hProcess);
  }

  bool WaitForEnd(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return ended_; });
  }

  int Receive(char* chunk, std::size_t size) { return recv(socket_, chunk, static_cast<int>(size), 0); }
#else
  void Signal(int number) {
    if (!Exited()) kill(pid_, number);
  }

 private:
  bool Exited() {
    if (reaped_) return true;
    reaped_ = waitpid(pid_, nullptr, WNOHANG) == pid_;
    return reaped_;
  }

  ssize_t Receive(char* chunk, std::size_t size) { return read(outputFd_, chunk, size); }
#endif

  void Read() {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      const auto size = Receive(chunk, sizeof chunk);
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

#ifdef _WIN32
  static inline std::atomic<int> linuxProgramsStarted = 0;
  int pid_ = -1;
  SOCKET socket_ = INVALID_SOCKET;
  std::mutex writeMutex_;
  bool inputOpen_ = true;
#else
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::mutex writeMutex_;
  FILE* input_ = nullptr;
  int outputFd_ = -1;
#endif
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<nlohmann::json> events_;
  bool ended_ = false;
  std::thread reader_;
};

}  // namespace dravonik

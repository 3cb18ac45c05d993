#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for tests of the real transport: one thread, one connection at a time, a
// plain socket (Winsock in the Windows build). It records every request it reads and answers in one of three ways.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace dravonik {

class LoopbackHttpServer {
 public:
  struct Request {
    std::string method;
    std::string target;  // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The value of a header (names compare without case); empty when absent.
    std::string header(std::string_view name) const {
      for (const auto& [key, value] : headers) {
        if (std::ranges::equal(key, name, [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
          return value;
      }
      return {};
    }
  };

  struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool announceLength = true;  // false: no Content-Length, the body ends when the connection closes
    // Set: only this many bytes of the body are sent, then the connection is held silent (at most 8 s).
    std::optional<std::size_t> stallAfter;
  };

  enum class Behaviour {
    Answer,  // the handler's reply, then close
    // The two below give up after 8 s, so that a client without an overall time-out fails instead of hanging.
    Silent,   // read the request, never answer, hold the connection
    Trickle,  // announce a large body, send a byte of it every 50 ms, then hold the connection
  };

  using Handler = std::function<Reply(const Request&)>;

  explicit LoopbackHttpServer(Handler handler, Behaviour behaviour = Behaviour::Answer)
      : handler_(std::move(handler)), behaviour_(behaviour) {
    startSockets();
    listener_ = listenOnLoopback(&port_);
    thread_ = std::thread([this] { run(); });
  }

  ~LoopbackHttpServer() {
    stop_ = true;
    thread_.join();
    closeSocket(listener_);
    stopSockets();
  }

  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
  }

  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // A loopback port with nothing listening on it: connections to it are refused.
  static int UnusedPort() {
    startSockets();
    int port = 0;
    closeSocket(listenOnLoopback(&port));
    stopSockets();
    return port;
  }

 private:
#ifdef _WIN32
  using Socket = SOCKET;
  static constexpr Socket kNoSocket = INVALID_SOCKET;
  static void startSockets() {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup failed");
  }
  static void stopSockets() { WSACleanup(); }
  static void closeSocket(Socket socket) { closesocket(socket); }
  static constexpr int kSendFlags = 0;
#else
  using Socket = int;
  static constexpr Socket kNoSocket = -1;
  static void startSockets() {}
  static void stopSockets() {}
  static void closeSocket(Socket socket) { close(socket); }
  static constexpr int kSendFlags = MSG_NOSIGNAL;
#endif

  static Socket listenOnLoopback(int* port) {
    const Socket listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == kNoSocket) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener, 8) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      closeSocket(listener);
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    *port = ntohs(address.sin_port);
    return listener;
  }

  // Waits up to 20 ms for the socket to become readable.
  static bool readable(Socket socket) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(socket, &set);
    timeval wait{0, 20000};
    return select(static_cast<int>(socket) + 1, &set, nullptr, nullptr, &wait) > 0;
  }

  // Appends what arrives; false when the peer closed, on an error, or when the server stops.
  bool receiveSome(Socket socket, std::string& data) const {
    while (!stop_) {
      if (!readable(socket)) continue;
      char buffer[16 * 1024];
      const auto count = recv(socket, buffer, sizeof(buffer), 0);
      if (count <= 0) return false;
      data.append(buffer, static_cast<size_t>(count));
      return true;
    }
    return false;
  }

  static bool sendAll(Socket socket, std::string_view data) {
    while (!data.empty()) {
      const auto count = send(socket, data.data(), static_cast<int>(data.size()), kSendFlags);
      if (count <= 0) return false;
      data.remove_prefix(static_cast<size_t>(count));
    }
    return true;
  }

  // Keeps the connection open without a word until the peer closes it, the server stops or the time is up.
  void hold(Socket client, std::chrono::seconds time) const {
    const auto until = std::chrono::steady_clock::now() + time;
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      if (!readable(client)) continue;
      char buffer[1024];
      if (recv(client, buffer, sizeof(buffer), 0) <= 0) return;
    }
  }

  void run() {
    while (!stop_) {
      if (!readable(listener_)) continue;
      const Socket client = accept(listener_, nullptr, nullptr);
      if (client == kNoSocket) continue;
      serve(client);
      closeSocket(client);
    }
  }

  void serve(Socket client) {
    std::string data;
    size_t headerEnd;
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
      if (!receiveSome(client, data)) return;
    }
    Request request;
    size_t contentLength = 0;
    size_t lineStart = 0;
    for (bool first = true; lineStart < headerEnd; first = false) {
      const size_t lineEnd = data.find("\r\n", lineStart);
      const std::string line = data.substr(lineStart, lineEnd - lineStart);
      lineStart = lineEnd + 2;
      if (first) {
        const size_t space = line.find(' ');
        request.method = line.substr(0, space);
        request.target = line.substr(space + 1, line.rfind(' ') - space - 1);
        continue;
      }
      const size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      request.headers.emplace_back(line.substr(0, colon), value);
    }
    if (const std::string length = request.header("Content-Length"); !length.empty())
      contentLength = std::stoul(length);
    while (data.size() < headerEnd + 4 + contentLength) {
      if (!receiveSome(client, data)) return;
    }
    request.body = data.substr(headerEnd + 4, contentLength);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }

    switch (behaviour_) {
      case Behaviour::Answer: {
        const Reply reply = handler_(request);
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\n";
        for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
        if (reply.announceLength) head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        head += "Connection: close\r\n\r\n";
        if (!sendAll(client, head)) break;
        if (reply.stallAfter) {
          if (sendAll(client, std::string_view(reply.body).substr(0, *reply.stallAfter)))
            hold(client, std::chrono::seconds(8));
        } else {
          sendAll(client, reply.body);
        }
        break;
      }
      case Behaviour::Silent:
        hold(client, std::chrono::seconds(8));
        break;
      case Behaviour::Trickle: {
        if (!sendAll(client, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n")) break;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
        while (!stop_ && std::chrono::steady_clock::now() < until && sendAll(client, "x"))
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        hold(client, std::chrono::seconds(8));
        break;
      }
    }
  }

  const Handler handler_;
  const Behaviour behaviour_;
  Socket listener_ = kNoSocket;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace dravonik

// The file manager's "get" against the raw throughput of the same WebRTC stack, on one connection to an aiortc
// controller in a loopback-only network namespace:
// - raw: a plain sender pushes the bytes that a "get" of the file puts on the wire (as many text messages, each as
//   long as a "put" reply of a whole chunk), paced on the channel's buffered amount like the file manager;
// - get: the file manager (the agent's own code, on its worker) sends the file as "put" replies of a "get";
// - binary: a plain sender pushes the file's bytes themselves in 64 KiB binary messages. The "put" replies carry the
//   file in Base64, 4/3 of its size, so in file bytes a "get" reaches at most 3/4 of this where the channel is the
//   limit: it is printed, and the check is against the raw sender of the same wire bytes.
// Raw and get take turns for a few rounds; each is counted with its best round.
// Then the process's resident memory while the file manager sends a 1 GB file, against its idle figure.
//
//     files_bench [megabytes]   (run under scripts/netns-run; default 100)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "files/handler.h"
#include "rtc/rtc.h"
#include "tests/support/aiortc_peer.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace dravonik;
using Clock = std::chrono::steady_clock;

void writeFile(const std::string& path, std::int64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < block.size(); i++) block[i] = static_cast<char>((i * 131 + i / 4099) & 0xFF);
  for (std::int64_t left = size; left > 0; left -= static_cast<std::int64_t>(block.size()))
    out.write(block.data(), static_cast<std::streamsize>(std::min<std::int64_t>(left, block.size())));
}

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Waits until the peer has received messages totalling `bytes` or more, or `count` messages; returns the seconds from
// `start` to the last of them.
double received(AiortcPeer& peer, std::uint64_t bytes, std::uint64_t count, Clock::time_point start) {
  std::uint64_t total = 0, messages = 0;
  while (total < bytes && messages < count) {
    const auto event = peer.WaitForEvent("message", std::chrono::seconds(60));
    total += event["size"].get<std::uint64_t>();
    messages++;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Connected {
  AiortcPeer peer{{"file"}};
  std::shared_ptr<rtc::PeerConnection> pc;
  std::shared_ptr<rtc::DataChannel> channel;
  std::mutex mutex;
  std::condition_variable changed;

  Connected() {
    const std::string offer = peer.WaitForEvent("offer")["sdp"];
    pc = *rtc::PeerConnection::Create({});
    pc->OnIceCandidate([this](const rtc::IceCandidate& candidate) {
      peer.Send({{"cmd", "candidate"},
                 {"candidate", candidate.candidate},
                 {"sdpMid", candidate.sdpMid.value_or("")},
                 {"sdpMLineIndex", candidate.sdpMLineIndex.value_or(0)}});
    });
    pc->OnDataChannel([this](std::shared_ptr<rtc::DataChannel> opened) {
      std::lock_guard lock(mutex);
      channel = std::move(opened);
      changed.notify_all();
    });
    if (!pc->SetRemoteDescription({"offer", offer})) throw std::runtime_error("offer refused");
    auto answer = pc->CreateAnswer();
    if (!answer || !pc->SetLocalDescription(*answer)) throw std::runtime_error("no answer");
    peer.Send({{"cmd", "answer"}, {"sdp", answer->sdp}});
    peer.WaitForEvent("open");
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(20), [this] { return rtc::IsOpen(channel); });
    if (!rtc::IsOpen(channel)) throw std::runtime_error("the channel did not open");
  }
};

}  // namespace

constexpr int kRounds = 3;

int main(int argc, char** argv) {
  const std::int64_t size = (argc > 1 ? std::stoll(argv[1]) : 100) * 1000 * 1000;
  const std::int64_t big = std::int64_t{1000} * 1000 * 1000;
  TempDir dir;
  const std::string path = dir.path() + "/file.bin";
  writeFile(path, size);
  Connected connection;
  const auto channel = connection.channel;

  // Sends `count` messages made by `send`, no more than the file manager's high-water mark waiting in the channel;
  // returns the seconds until the peer has them all.
  const auto push = [&](std::uint64_t count, std::uint64_t bytes, const std::function<Result<>()>& send) {
    const auto start = Clock::now();
    for (std::uint64_t i = 0; i < count; i++) {
      while (channel->BufferedAmount() > files::Handler::kHighWater)
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      if (!send()) throw std::runtime_error("raw send failed");
    }
    return received(connection.peer, bytes, count, start);
  };
  const std::uint64_t replies = (static_cast<std::uint64_t>(size) + files::kChunkBytes - 1) / files::kChunkBytes;
  const std::string reply = Json{{"op", "put"},
                                 {"path", path},
                                 {"fid", 1},
                                 {"c", 1},
                                 {"t", replies},
                                 {"size", size},
                                 {"data", std::string(files::kChunkBytes / 3 * 4, 'A')}}
                                .dump();
  std::vector<std::uint8_t> message(65536, 0x5A);
  const std::uint64_t binaryMessages = (static_cast<std::uint64_t>(size) + message.size() - 1) / message.size();
  const double binarySeconds =
      push(binaryMessages, binaryMessages * message.size(), [&] { return channel->Send(message); });

  const long idleKiB = residentKiB();
  files::Handler handler({.fileChannel = [&] { return channel; }, .defaultChannel = [] { return nullptr; }});
  handler.AttachFileChannel(channel);
  const auto get = [&](const std::string& file, std::int64_t bytes) {
    const std::string request = Json{{"op", "get"}, {"path", file}, {"fid", 1}}.dump();
    const std::uint64_t chunks = (static_cast<std::uint64_t>(bytes) + files::kChunkBytes - 1) / files::kChunkBytes;
    const auto started = Clock::now();
    handler.OnFileChannelMessage(std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
    return received(connection.peer, UINT64_MAX, chunks + 1, started);  // the chunks and the "ack"
  };
  // Raw and get take turns, and each counts with its best round, so that a burst of other work on the machine
  // weighs on both alike instead of on whichever ran during it.
  double rawSeconds = 0;
  double getSeconds = 0;
  for (int round = 0; round < kRounds; round++) {
    const double raw = push(replies, replies * reply.size(), [&] { return channel->SendText(reply); });
    const double got = get(path, size);
    rawSeconds = round == 0 ? raw : std::min(rawSeconds, raw);
    getSeconds = round == 0 ? got : std::min(getSeconds, got);
  }
  const double rawRate = static_cast<double>(size) / rawSeconds / 1e6;
  const double getRate = static_cast<double>(size) / getSeconds / 1e6;
  const double binaryRate = static_cast<double>(size) / binarySeconds / 1e6;
  std::printf("raw sender, same wire bytes: %.1f MB/s of file bytes (%lld MB in %.2f s, best of %d)\n", rawRate,
              static_cast<long long>(size / 1000000), rawSeconds, kRounds);
  std::printf("file manager get: %.1f MB/s of file bytes (%.2f s), %.2f x raw\n", getRate, getSeconds,
              getRate / rawRate);
  std::printf("binary sender, file bytes alone: %.1f MB/s (%.2f s); get %.2f x of it\n", binaryRate, binarySeconds,
              getRate / binaryRate);

  // Resident memory while 1 GB goes out.
  std::remove(path.c_str());
  writeFile(path, big);
  std::atomic<bool> done{false};
  std::atomic<long> peakKiB{0};
  std::thread sampler([&] {
    while (!done) {
      peakKiB = std::max(peakKiB.load(), residentKiB());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const double bigSeconds = get(path, big);
  done = true;
  sampler.join();
  std::printf("1 GB get: %.1f s; resident memory idle %ld MiB, peak %ld MiB (+%ld MiB)\n", bigSeconds, idleKiB / 1024,
              peakKiB.load() / 1024, (peakKiB.load() - idleKiB) / 1024);
  handler.Stop();
  connection.pc->Close();
  connection.peer.Send({{"cmd", "close"}});
  const bool fast = getRate >= 0.8 * rawRate;
  const bool lean = peakKiB.load() - idleKiB <= 64 * 1024;
  if (!fast) std::printf("FAIL: get below 0.8 x raw\n");
  if (!lean) std::printf("FAIL: resident memory grew by more than 64 MiB\n");
  return fast && lean ? 0 : 1;
}

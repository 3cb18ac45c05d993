// The library's whole way on Windows: an OpenH264 DLL (DRAVONIK_TEST_OPENH264_DLL, cross-built by
// scripts/windows-openh264) served bzip2-compressed by a server on 127.0.0.1, downloaded and checked by the
// provisioning, loaded by the encoder, which then encodes a frame of the screen captured with GDI. With
// DRAVONIK_TEST_H264_OUTPUT naming a folder, the stream and the frame are left there for a decoder outside this
// program (tests/e2e/wine_h264_test.py decodes them on the Linux side).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "encoder/openh264_encoder.h"
#include "encoder/openh264_provisioning.h"
#include "platform/openh264_library.h"
#include "platform/process.h"
#include "screen/capturer.h"
#include "tests/support/download_files.h"
#include "tests/support/http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/screen_picture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wine.h"

namespace dravonik::encoder {
namespace {

using platform::JoinPath;
using Server = LoopbackHttpServer;

// A path from the environment; under Wine a Linux one is reached through drive Z:.
std::string windowsPath(std::string path) {
  if (RunningUnderWine() && !path.empty() && path.front() == '/') {
    for (char& c : path) c = c == '/' ? '\\' : c;
    path = "Z:" + path;
  }
  return path;
}

void writeFile(const std::string& path, const void* data, size_t size) {
  std::ofstream(std::filesystem::path(path), std::ios::binary).write(static_cast<const char*>(data), size);
}

// The NAL unit types of an Annex B stream (4-byte start codes).
std::vector<int> nalTypes(const std::vector<std::uint8_t>& stream) {
  std::vector<int> types;
  for (size_t i = 0; i + 4 < stream.size(); i++) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 0 && stream[i + 3] == 1)
      types.push_back(stream[i + 4] & 0x1F);
  }
  return types;
}

TEST(OpenH264Download, DownloadedLibraryEncodesTheScreen) {
  const char* dll = std::getenv("DRAVONIK_TEST_OPENH264_DLL");
  if (dll == nullptr || *dll == '\0') GTEST_SKIP() << "DRAVONIK_TEST_OPENH264_DLL names no OpenH264 DLL";
  const std::string library = ReadBinaryFile(windowsPath(dll));
  ASSERT_GT(library.size(), 100000u) << dll;

  // The release build's file as the server hands it out, and its digest as the build's setting.
  const std::string body = Bzip2Compress(library);
  Server server([&](const Server::Request&) { return Server::Reply{200, body}; });
  TempDir root;
  const std::string file = platform::OpenH264ReleaseFileName();
  OpenH264Sources sources{
      .candidates = {JoinPath(JoinPath(JoinPath(JoinPath(root.path(), "LocalAppData"), "DravonikAgent"), "openh264"),
                              file)},
      .url = server.url("/v2.1.1/" + file + ".bz2"),
      .sha256 = Sha256Hex(library)};
  std::filesystem::path downloaded;
  {
    LogCapture log;
    const auto path = EnsureOpenH264DLLFrom(sources);
    ASSERT_TRUE(path) << path.error().text();
    downloaded = *path;
    EXPECT_EQ(downloaded, std::filesystem::path(sources.candidates[0]));
    EXPECT_EQ(ReadBinaryFile(sources.candidates[0]), library);
    EXPECT_EQ(log.Messages().front(), "🎬 Downloading OpenH264 DLL v2.1.1...");
    EXPECT_TRUE(log.Messages().back().starts_with("🎬 OpenH264 DLL downloaded: " + sources.candidates[0])) << log.Text();
  }

  // A known picture on the screen, captured with GDI on a thread of its own, as the streaming loop does.
  ScreenPicture picture({100, 80, 400, 300, {250, 120, 10}},
                        {{20, 20, 120, 90, {10, 40, 230}}, {200, 150, 150, 100, {30, 200, 60}}});
  auto capturer = screen::NewCapturerWithMode(true);
  ASSERT_TRUE(capturer) << capturer.error().text();
  std::shared_ptr<const screen::RGBAImage> frame;
  std::thread streaming([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto captured = (*capturer)->CaptureRGBA();
      ASSERT_TRUE(captured) << captured.error().error.text();
      const auto p = (*captured)->ColourAt(100 + 20 + 60, 80 + 20 + 45);  // inside the blue rectangle
      if (p[0] == 10 && p[1] == 40 && p[2] == 230) {
        frame = *captured;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  streaming.join();
  ASSERT_TRUE(frame) << "the picture never showed on the screen";

  OpenH264Encoder encoder([&]() -> Result<std::filesystem::path> { return downloaded; });
  std::vector<std::uint8_t> stream;
  {
    LogCapture log;
    const Config config{
        .Width = frame->Width(), .Height = frame->Height(), .Bitrate = 2000, .Framerate = 30, .KeyframeInterval = 90};
    ASSERT_TRUE(encoder.Init(config));
    EXPECT_EQ(log.Messages().front(), "🎬 OpenH264 loaded from: " + sources.candidates[0]);
    const auto encoded = encoder.Encode(*frame, true);
    ASSERT_TRUE(encoded) << encoded.error().text();
    stream = *encoded;
  }
  const auto types = nalTypes(stream);
  for (int type : {7, 8, 5})  // sequence and picture parameter sets, an IDR slice
    EXPECT_NE(std::ranges::find(types, type), types.end()) << "no NAL unit of type " << type;
  ASSERT_TRUE(encoder.Close());

  if (const char* output = std::getenv("DRAVONIK_TEST_H264_OUTPUT"); output != nullptr && *output != '\0') {
    const std::string folder = windowsPath(output);
    writeFile(JoinPath(folder, "frame.h264"), stream.data(), stream.size());
    const screen::RGBAImage rgba = frame->ToRGBA();
    writeFile(JoinPath(folder, "frame.rgba"), rgba.Pixels().data(), rgba.Pixels().size());
    const std::string size = std::to_string(frame->Width()) + " " + std::to_string(frame->Height()) + "\n";
    writeFile(JoinPath(folder, "frame.size"), size.data(), size.size());
  }
}

}  // namespace
}  // namespace dravonik::encoder

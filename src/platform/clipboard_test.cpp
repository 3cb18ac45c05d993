#include "platform/clipboard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/image_codec.h"
#include "tests/support/environment.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "tests/support/xvfb.h"
#endif

namespace dravonik::platform {
namespace {

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// A picture of noise (which PNG cannot compress much), alpha included.
RGBAPicture testPicture(int width, int height) {
  RGBAPicture picture{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  std::uint32_t state = 12345;
  for (auto& byte : picture.rgba) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return picture;
}

std::vector<std::uint8_t> testPNG() {
  auto png = EncodePNG(testPicture(7, 5));
  EXPECT_TRUE(png) << png.error().text();
  return png.value_or(std::vector<std::uint8_t>{});
}

#ifndef _WIN32

// Each test has its own X server, so that nothing else owns its clipboard.
class ClipboardX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.emplace("640x480x24");
    env_.emplace("DISPLAY", server_->Display());
  }

  std::unique_ptr<Clipboard> initialised() {
    auto clipboard = NewClipboard();
    auto init = clipboard->Init();
    EXPECT_TRUE(init) << init.error().text();
    return clipboard;
  }

  // What xclip, an independent Xlib client, reads from the clipboard on the test's display.
  static std::string xclipOut(const std::string& target) {
    FILE* pipe = popen(("xclip -selection clipboard -o -t " + target).c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    if (pipe == nullptr) return {};
    std::string output;
    char buffer[65536];
    for (std::size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
    pclose(pipe);
    return output;
  }

  // Makes xclip own the clipboard with these bytes (it serves them from the background until it loses it), and
  // returns once it does.
  static void xclipIn(const std::string& target, const std::string& input) {
    FILE* pipe = popen(("xclip -selection clipboard -i -t " + target + " 2>/dev/null").c_str(), "w");
    ASSERT_NE(pipe, nullptr);
    fwrite(input.data(), 1, input.size(), pipe);
    EXPECT_EQ(pclose(pipe), 0);
    // Its background process takes the selection a moment after the command returned.
    for (int attempt = 0; attempt < 500 && xclipOut(target) != input; attempt++) usleep(10000);
  }

  std::optional<Xvfb> server_;
  std::optional<ScopedEnv> env_;
};

TEST_F(ClipboardX11Test, TwoClientsExchangeTextAndImages) {
  auto a = initialised();
  auto b = initialised();
  EXPECT_TRUE(a->Read(ClipboardFormat::Text).empty()) << "nobody owns the clipboard yet";

  const auto text = bytesOf("grüße, 世界");
  ASSERT_TRUE(a->Write(ClipboardFormat::Text, text));
  EXPECT_EQ(a->Read(ClipboardFormat::Text), text);
  EXPECT_EQ(b->Read(ClipboardFormat::Text), text);
  EXPECT_TRUE(b->Read(ClipboardFormat::Image).empty());

  const auto png = testPNG();
  ASSERT_TRUE(b->Write(ClipboardFormat::Image, png));
  EXPECT_EQ(a->Read(ClipboardFormat::Image), png);
  EXPECT_TRUE(a->Read(ClipboardFormat::Text).empty()) << "the image replaced the text";
  EXPECT_TRUE(b->Read(ClipboardFormat::Text).empty());

  // Raw bytes are stored as they are.
  const auto raw = bytesOf("\xff\xd8\xff not a png");
  ASSERT_TRUE(a->Write(ClipboardFormat::Image, raw));
  EXPECT_EQ(b->Read(ClipboardFormat::Image), raw);
  EXPECT_EQ(a->Read(ClipboardFormat::Image), raw);
}

// Asks the current owner for image/png on a raw connection and returns the type of its answer.
std::string answerType(const std::string& display) {
  xcb_connection_t* conn = xcb_connect(display.c_str(), nullptr);
  std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> owner(conn, xcb_disconnect);
  auto atom = [&](const char* name) {
    std::unique_ptr<xcb_intern_atom_reply_t, void (*)(void*)> reply(
        xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, strlen(name), name), nullptr), free);
    return reply != nullptr ? reply->atom : XCB_NONE;
  };
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
  const xcb_window_t window = xcb_generate_id(conn);
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  const xcb_atom_t property = atom("TEST_ANSWER");
  xcb_convert_selection(conn, window, atom("CLIPBOARD"), atom("image/png"), property, XCB_CURRENT_TIME);
  xcb_flush(conn);
  for (;;) {
    std::unique_ptr<xcb_generic_event_t, void (*)(void*)> event(xcb_wait_for_event(conn), free);
    if (event == nullptr) return "connection lost";
    if ((event->response_type & 0x7f) == XCB_SELECTION_NOTIFY) break;
  }
  std::unique_ptr<xcb_get_property_reply_t, void (*)(void*)> reply(
      xcb_get_property_reply(conn, xcb_get_property(conn, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 0),
                             nullptr),
      free);
  if (reply == nullptr || reply->type == XCB_NONE) return "none";
  std::unique_ptr<xcb_get_atom_name_reply_t, void (*)(void*)> name(
      xcb_get_atom_name_reply(conn, xcb_get_atom_name(conn, reply->type), nullptr), free);
  return name != nullptr ? std::string(xcb_get_atom_name_name(name.get()), xcb_get_atom_name_name_length(name.get()))
                         : "?";
}

TEST_F(ClipboardX11Test, LargeContentGoesInIncrementalSteps) {
  auto a = initialised();
  auto b = initialised();
  std::vector<std::uint8_t> large(5 << 20);
  for (std::size_t i = 0; i < large.size(); i++) large[i] = static_cast<std::uint8_t>(i * 7 + i / 251);

  ASSERT_TRUE(a->Write(ClipboardFormat::Image, large));
  EXPECT_EQ(answerType(server_->Display()), "INCR");
  EXPECT_TRUE(b->Read(ClipboardFormat::Image) == large);
  EXPECT_TRUE(xclipOut("image/png") == std::string(large.begin(), large.end())) << "an Xlib client reads it too";

  large[12345] ^= 0xff;
  ASSERT_TRUE(b->Write(ClipboardFormat::Image, large));
  EXPECT_TRUE(a->Read(ClipboardFormat::Image) == large);
  const auto small = bytesOf("small again");
  ASSERT_TRUE(b->Write(ClipboardFormat::Text, small));
  EXPECT_EQ(answerType(server_->Display()), "none") << "no image while text is owned";
  EXPECT_EQ(a->Read(ClipboardFormat::Text), small);
}

TEST_F(ClipboardX11Test, ExchangesWithXclip) {
  auto clipboard = initialised();
  ASSERT_TRUE(clipboard->Write(ClipboardFormat::Text, bytesOf("from the agent ✓")));
  EXPECT_EQ(xclipOut("UTF8_STRING"), "from the agent ✓");
  EXPECT_EQ(xclipOut("TARGETS"), "TARGETS\nTIMESTAMP\nUTF8_STRING\ntext/plain;charset=utf-8\nSTRING\nTEXT\n");

  xclipIn("UTF8_STRING", "from xclip ✓");
  EXPECT_EQ(clipboard->Read(ClipboardFormat::Text), bytesOf("from xclip ✓"));
  EXPECT_TRUE(clipboard->Read(ClipboardFormat::Image).empty());

  // Large enough that xclip hands it over in INCR steps.
  const auto png = EncodePNG(testPicture(1024, 768));
  ASSERT_TRUE(png);
  ASSERT_GT(png->size(), 1u << 20);
  xclipIn("image/png", std::string(png->begin(), png->end()));
  EXPECT_TRUE(clipboard->Read(ClipboardFormat::Image) == *png);
  EXPECT_TRUE(clipboard->Read(ClipboardFormat::Text).empty());
}

TEST_F(ClipboardX11Test, SurvivesTheLossOfTheServer) {
  auto clipboard = initialised();
  ASSERT_TRUE(clipboard->Write(ClipboardFormat::Text, bytesOf("before")));
  server_->Stop();
  EXPECT_TRUE(clipboard->Read(ClipboardFormat::Text).empty());
  auto write = clipboard->Write(ClipboardFormat::Text, bytesOf("after"));
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().text(), "no X display");

  // Once there is a server again, the next call connects to it.
  Xvfb next("640x480x24");
  ScopedEnv env("DISPLAY", next.Display());
  ASSERT_TRUE(clipboard->Write(ClipboardFormat::Text, bytesOf("again")));
  EXPECT_EQ(initialised()->Read(ClipboardFormat::Text), bytesOf("again"));
}

TEST(ClipboardX11, InitFailsWithoutDisplay) {
  ScopedEnv none("DISPLAY", "");
  auto clipboard = NewClipboard();
  auto init = clipboard->Init();
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().text(), "no X display");
  EXPECT_TRUE(clipboard->Read(ClipboardFormat::Text).empty());
  EXPECT_FALSE(clipboard->Write(ClipboardFormat::Text, bytesOf("x")));
}

#else

// Puts one format on the clipboard with plain Win32 calls, as another program would.
void putFormat(UINT format, const void* data, std::size_t size) {
  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, size);
  std::memcpy(GlobalLock(memory), data, size);
  GlobalUnlock(memory);
  EXPECT_NE(SetClipboardData(format, memory), nullptr);
  CloseClipboard();
}

bool available(UINT format) {
  if (!OpenClipboard(nullptr)) return false;
  const bool has = IsClipboardFormatAvailable(format) != 0;
  CloseClipboard();
  return has;
}

TEST(ClipboardWindows, TextRoundTripsAsUnicode) {
  auto clipboard = NewClipboard();
  ASSERT_TRUE(clipboard->Init());
  const auto text = bytesOf("grüße, 世界 😀");
  ASSERT_TRUE(clipboard->Write(ClipboardFormat::Text, text));
  EXPECT_EQ(clipboard->Read(ClipboardFormat::Text), text);
  EXPECT_TRUE(clipboard->Read(ClipboardFormat::Image).empty());

  const wchar_t wide[] = L"von nebenan ✓";
  putFormat(CF_UNICODETEXT, wide, sizeof wide);
  EXPECT_EQ(clipboard->Read(ClipboardFormat::Text), bytesOf("von nebenan ✓"));
}

TEST(ClipboardWindows, ImagesArePNGWithABitmapBeside) {
  auto clipboard = NewClipboard();
  ASSERT_TRUE(clipboard->Init());
  const auto png = testPNG();
  ASSERT_TRUE(clipboard->Write(ClipboardFormat::Image, png));
  EXPECT_EQ(clipboard->Read(ClipboardFormat::Image), png);
  EXPECT_TRUE(available(CF_DIB)) << "programs that paste bitmaps get one";
  EXPECT_TRUE(clipboard->Read(ClipboardFormat::Text).empty());

  const auto raw = bytesOf("\xff\xd8\xff not a png");
  ASSERT_TRUE(clipboard->Write(ClipboardFormat::Image, raw));
  EXPECT_EQ(clipboard->Read(ClipboardFormat::Image), raw);
  EXPECT_FALSE(available(CF_DIB));
}

TEST(ClipboardWindows, BitmapOnlyClipboardReadsAsABitmapFile) {
  // A 3x2 bottom-up 32-bit DIB, as a screenshot tool leaves it.
  const int width = 3, height = 2;
  BITMAPINFOHEADER header{};
  header.biSize = sizeof header;
  header.biWidth = width;
  header.biHeight = height;
  header.biPlanes = 1;
  header.biBitCount = 32;
  header.biCompression = BI_RGB;
  std::vector<std::uint8_t> dib(sizeof header + width * height * 4);
  std::memcpy(dib.data(), &header, sizeof header);
  for (int row = 0; row < height; row++) {
    for (int x = 0; x < width; x++) {
      // Stored bottom row first: picture row (height - 1 - row).
      const int y = height - 1 - row;
      std::uint8_t* pixel = dib.data() + sizeof header + (row * width + x) * 4;
      pixel[0] = static_cast<std::uint8_t>(10 * x);       // blue
      pixel[1] = static_cast<std::uint8_t>(100 + y);      // green
      pixel[2] = static_cast<std::uint8_t>(200 + x + y);  // red
      pixel[3] = 0;                                       // unused in BI_RGB
    }
  }
  putFormat(CF_DIB, dib.data(), dib.size());

  auto clipboard = NewClipboard();
  ASSERT_TRUE(clipboard->Init());
  // Read as it is held: a BMP file that the image decoder reads, not decoded by the read itself.
  const auto file = clipboard->Read(ClipboardFormat::Image);
  ASSERT_GE(file.size(), 2u);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 2), "BM");
  auto picture = DecodeImage(file);
  ASSERT_TRUE(picture) << picture.error().text();
  ASSERT_EQ(picture->width, width);
  ASSERT_EQ(picture->height, height);
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      const std::uint8_t* p = picture->rgba.data() + (y * width + x) * 4;
      EXPECT_THAT(std::vector<int>(p, p + 4), ::testing::ElementsAre(200 + x + y, 100 + y, 10 * x, 255))
          << x << "," << y;
    }
  }
}

#endif

}  // namespace
}  // namespace dravonik::platform

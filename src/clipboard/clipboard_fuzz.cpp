// Fuzz target: clipboard images from the controller and from the local clipboard: Base64 as the clipboard messages
// carry it, the receiver's PNG decoding and re-encoding, and the monitor's conversion to PNG (PNG or JPEG in).
// Input: raw image bytes; they also travel once through Base64 and once as Base64 text themselves.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "clipboard/png.h"
#include "clipboard/receiver.h"
#include "platform/crypto.h"
#include "platform/image_codec.h"
#include "tests/fakes/fake_clipboard.h"
#include "tests/fuzz/fake_backend.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dravonik::fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dravonik;
  const std::span bytes(data, size);

  // What a clipboard_image message carries comes back byte for byte.
  const auto decoded = platform::Base64Decode(platform::Base64Encode(bytes));
  if (!decoded || !std::ranges::equal(*decoded, bytes)) __builtin_trap();
  (void)platform::Base64Decode(std::string_view(reinterpret_cast<const char*>(data), size));

  clipboard::Receiver receiver(std::make_shared<FakeClipboard>());
  const auto stored = receiver.SetImage(bytes);
  // A PNG that decodes is stored as a PNG of the same picture.
  if (stored && platform::DecodePNG(bytes)) {
    const auto before = platform::DecodePNG(bytes), after = platform::DecodePNG(*stored);
    if (!after || after->width != before->width || after->height != before->height || after->rgba != before->rgba)
      __builtin_trap();
  }
  (void)clipboard::convertImageToPNG(bytes);
  return 0;
}

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include "base/format.h"
#include "platform/clipboard.h"
#include "platform/image_codec.h"
#include "platform/windows/strings_win.h"

// The Windows clipboard: text as CF_UNICODETEXT, images as the registered "PNG" format that browsers and office
// programs exchange, with a CF_DIB beside it for programs that only paste bitmaps. A clipboard holding only a bitmap
// reads as a BMP file.
namespace dravonik::platform {
namespace {

constexpr int kOpenAttempts = 50;  // 10 ms apart: another program may hold the clipboard open for a moment
constexpr DWORD kBiBitfields = 3;
constexpr DWORD kBiAlphaBitfields = 6;

// The clipboard opened for this thread for one scope.
class OpenClipboardScope {
 public:
  OpenClipboardScope() {
    for (int attempt = 0; attempt < kOpenAttempts; attempt++) {
      if (OpenClipboard(nullptr)) {
        open_ = true;
        return;
      }
      error_ = GetLastError();
      Sleep(10);
    }
  }
  ~OpenClipboardScope() {
    if (open_) CloseClipboard();
  }
  OpenClipboardScope(const OpenClipboardScope&) = delete;
  OpenClipboardScope& operator=(const OpenClipboardScope&) = delete;

  bool Open() const { return open_; }
  std::string ErrorText() const { return fmt::format("cannot open the clipboard: {}", SystemErrorText(error_)); }

 private:
  bool open_ = false;
  DWORD error_ = 0;
};

UINT pngFormat() {
  static const UINT format = RegisterClipboardFormatW(L"PNG");
  return format;
}

// The bytes of a clipboard format; empty when the clipboard does not hold it. The clipboard is open.
std::vector<std::uint8_t> formatBytes(UINT format) {
  HANDLE handle = GetClipboardData(format);
  if (handle == nullptr) return {};
  const SIZE_T size = GlobalSize(handle);
  const void* data = GlobalLock(handle);
  if (data == nullptr) return {};
  std::vector<std::uint8_t> bytes(static_cast<const std::uint8_t*>(data),
                                  static_cast<const std::uint8_t*>(data) + size);
  GlobalUnlock(handle);
  return bytes;
}

// Hands the bytes to the open clipboard as that format.
Result<> setFormat(UINT format, const void* bytes, std::size_t size) {
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, size == 0 ? 1 : size);
  if (memory == nullptr) return Failf("clipboard: out of memory for {} bytes", size);
  void* data = GlobalLock(memory);
  if (data == nullptr) {
    GlobalFree(memory);
    return Fail("clipboard: cannot lock memory");
  }
  if (size > 0) std::memcpy(data, bytes, size);
  GlobalUnlock(memory);
  if (SetClipboardData(format, memory) == nullptr) {
    const DWORD error = GetLastError();
    GlobalFree(memory);
    return Failf("clipboard: cannot set data: {}", SystemErrorText(error));
  }
  return {};
}

template <typename T>
T readAt(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  T value{};
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// A packed DIB (BITMAPINFO and pixels) as a BMP file, which the system's BMP decoder reads in every header version,
// bit depth and compression. Nothing is decoded here: the clipboard is polled, and its content is decoded only by
// whoever finds it new.
Result<std::vector<std::uint8_t>> dibToBMPFile(const std::vector<std::uint8_t>& dib) {
  if (dib.size() < sizeof(BITMAPINFOHEADER)) return Fail("clipboard: DIB too short");
  const auto headerSize = readAt<DWORD>(dib, 0);
  if (headerSize < sizeof(BITMAPINFOHEADER) || headerSize > dib.size()) return Fail("clipboard: bad DIB header");
  const auto bitCount = readAt<WORD>(dib, offsetof(BITMAPINFOHEADER, biBitCount));
  const auto compression = readAt<DWORD>(dib, offsetof(BITMAPINFOHEADER, biCompression));
  const auto colorsUsed = readAt<DWORD>(dib, offsetof(BITMAPINFOHEADER, biClrUsed));
  std::size_t extra = 0;
  if (headerSize == sizeof(BITMAPINFOHEADER)) {
    if (compression == kBiBitfields) extra = 12;
    if (compression == kBiAlphaBitfields) extra = 16;
  }
  const std::size_t colors = colorsUsed != 0 ? colorsUsed : (bitCount <= 8 ? std::size_t{1} << bitCount : 0);
  const std::size_t pixelsAt = sizeof(BITMAPFILEHEADER) + headerSize + extra + colors * 4;

  std::vector<std::uint8_t> file(sizeof(BITMAPFILEHEADER) + dib.size());
  BITMAPFILEHEADER header{};
  header.bfType = 0x4D42;  // "BM"
  header.bfSize = static_cast<DWORD>(file.size());
  header.bfOffBits = static_cast<DWORD>(pixelsAt);
  std::memcpy(file.data(), &header, sizeof header);
  std::memcpy(file.data() + sizeof header, dib.data(), dib.size());
  return file;
}

// A bottom-up 32-bit DIB of the picture.
std::vector<std::uint8_t> pictureToDIB(const RGBAPicture& picture) {
  BITMAPINFOHEADER header{};
  header.biSize = sizeof header;
  header.biWidth = picture.width;
  header.biHeight = picture.height;
  header.biPlanes = 1;
  header.biBitCount = 32;
  header.biCompression = BI_RGB;
  const std::size_t rowBytes = static_cast<std::size_t>(picture.width) * 4;
  header.biSizeImage = static_cast<DWORD>(rowBytes * picture.height);
  std::vector<std::uint8_t> dib(sizeof header + rowBytes * picture.height);
  std::memcpy(dib.data(), &header, sizeof header);
  for (int y = 0; y < picture.height; y++) {
    const std::uint8_t* in = picture.rgba.data() + static_cast<std::size_t>(y) * rowBytes;
    std::uint8_t* out = dib.data() + sizeof header + static_cast<std::size_t>(picture.height - 1 - y) * rowBytes;
    for (std::size_t x = 0; x < rowBytes; x += 4) {
      out[x] = in[x + 2];
      out[x + 1] = in[x + 1];
      out[x + 2] = in[x];
      out[x + 3] = in[x + 3];
    }
  }
  return dib;
}

class WindowsClipboard : public Clipboard {
 public:
  Result<> Init() override {
    if (pngFormat() == 0)
      return Failf("clipboard: cannot register the PNG format: {}", SystemErrorText(GetLastError()));
    return {};
  }

  std::vector<std::uint8_t> Read(ClipboardFormat format) override {
    if (format == ClipboardFormat::Text) return readText();
    std::vector<std::uint8_t> dib;
    {
      OpenClipboardScope clipboard;
      if (!clipboard.Open()) return {};
      if (IsClipboardFormatAvailable(pngFormat())) return formatBytes(pngFormat());
      if (!IsClipboardFormatAvailable(CF_DIB)) return {};
      dib = formatBytes(CF_DIB);
    }
    auto file = dibToBMPFile(dib);
    return file ? std::move(*file) : std::vector<std::uint8_t>{};
  }

  Result<> Write(ClipboardFormat format, std::span<const std::uint8_t> bytes) override {
    if (format == ClipboardFormat::Text) return writeText(bytes);
    std::vector<std::uint8_t> dib;
    if (auto picture = DecodeImage(bytes)) dib = pictureToDIB(*picture);
    OpenClipboardScope clipboard;
    if (!clipboard.Open()) return Fail(clipboard.ErrorText());
    if (!EmptyClipboard()) return Failf("clipboard: cannot empty: {}", SystemErrorText(GetLastError()));
    if (auto set = setFormat(pngFormat(), bytes.data(), bytes.size()); !set) return set;
    if (!dib.empty()) {
      if (auto set = setFormat(CF_DIB, dib.data(), dib.size()); !set) return set;
    }
    return {};
  }

 private:
  std::vector<std::uint8_t> readText() {
    std::wstring text;
    {
      OpenClipboardScope clipboard;
      if (!clipboard.Open()) return {};
      HANDLE handle = GetClipboardData(CF_UNICODETEXT);
      if (handle == nullptr) return {};
      const SIZE_T units = GlobalSize(handle) / sizeof(wchar_t);
      const auto* data = static_cast<const wchar_t*>(GlobalLock(handle));
      if (data == nullptr) return {};
      // The text ends at its NUL; the block may be larger.
      text.assign(data, std::find(data, data + units, L'\0'));
      GlobalUnlock(handle);
    }
    const std::string utf8 = Narrow(text);
    return std::vector<std::uint8_t>(utf8.begin(), utf8.end());
  }

  Result<> writeText(std::span<const std::uint8_t> bytes) {
    const std::wstring text = Widen(std::string(bytes.begin(), bytes.end()));
    OpenClipboardScope clipboard;
    if (!clipboard.Open()) return Fail(clipboard.ErrorText());
    if (!EmptyClipboard()) return Failf("clipboard: cannot empty: {}", SystemErrorText(GetLastError()));
    return setFormat(CF_UNICODETEXT, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  }
};

}  // namespace

std::unique_ptr<Clipboard> NewClipboard() { return std::make_unique<WindowsClipboard>(); }

}  // namespace dravonik::platform

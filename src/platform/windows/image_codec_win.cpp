/*
 * Reads image sizes, decodes images to RGBA and encodes RGBA as PNG. Sizes come from the raw
 * header bytes where those can be parsed and from a WIC frame otherwise. Decoding checks the
 * header's size before any decoder exists and the frame's size again before pixel memory is
 * allocated. Each public call that reaches WIC opens its own COM scope first and returns plain
 * memory or numbers, so no COM object outlives the call.
 */
#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>

#include "base/format.h"
#include "platform/image_codec.h"
#include "platform/windows/com_ptr_win.h"
#include "platform/windows/wic_win.h"

// Images through the Windows Imaging Component: every format that has a WIC decoder on this machine.
namespace dravonik::platform {
namespace {

using wic::ComScope;

// The first frame of the image; with a container format only that format's decoder is tried. The caller keeps COM
// set up and the bytes alive while it uses the frame.
Result<ComPtr<IWICBitmapFrameDecode>> firstFrame(std::span<const std::uint8_t> bytes, const GUID* container) {
  if (bytes.empty()) return Fail("image: no data");
  // The stream takes its length as a DWORD, so a larger size would be cut short by the cast below.
  if (bytes.size() > MAXDWORD) return Fail("image: too many bytes");
  auto factory = wic::ImagingFactory();
  if (!factory) return Fail(factory.error());

  ComPtr<IWICStream> stream;
  HRESULT hr = (*factory)->CreateStream(stream.Put());
  if (FAILED(hr)) return wic::Failed("create stream", hr);
  hr = stream->InitializeFromMemory(const_cast<BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()));
  if (FAILED(hr)) return wic::Failed("initialize stream", hr);
  ComPtr<IWICBitmapDecoder> decoder;
  // Without a container WIC picks the decoder from the content of the stream.
  if (container != nullptr) {
    hr = (*factory)->CreateDecoder(*container, nullptr, decoder.Put());
    if (FAILED(hr)) return wic::Failed("create decoder", hr);
    hr = decoder->Initialize(stream.Get(), WICDecodeMetadataCacheOnDemand);
  } else {
    hr = (*factory)->CreateDecoderFromStream(stream.Get(), nullptr, WICDecodeMetadataCacheOnDemand, decoder.Put());
  }
  if (FAILED(hr)) return wic::Failed("decode", hr);
  ComPtr<IWICBitmapFrameDecode> frame;
  hr = decoder->GetFrame(0, frame.Put());
  if (FAILED(hr)) return wic::Failed("get frame", hr);
  return frame;
}

Result<ImageSize> frameSize(IWICBitmapFrameDecode* frame) {
  UINT width = 0, height = 0;
  const HRESULT hr = frame->GetSize(&width, &height);
  if (FAILED(hr)) return wic::Failed("get size", hr);
  return ImageSize{width, height};
}

// The caller must have checked that at + count lies within the bytes; count is at most 4. The
// bytes 01 02 give 0x0102, which is 258.
std::uint32_t bigEndian(std::span<const std::uint8_t> bytes, std::size_t at, int count) {
  std::uint32_t value = 0;
  for (int i = 0; i < count; i++) value = value << 8 | bytes[at + i];
  return value;
}

// Starts from the last byte, so the bytes 01 02 give 0x0201, which is 513. The same bounds apply
// as for bigEndian.
std::uint32_t littleEndian(std::span<const std::uint8_t> bytes, std::size_t at, int count) {
  std::uint32_t value = 0;
  for (int i = count - 1; i >= 0; i--) value = value << 8 | bytes[at + i];
  return value;
}

// The size stated in the header of a PNG, BMP or JPEG file, read by hand: a WIC decoder may decode the whole picture
// as soon as it is created (Wine's do), which is what the size check is there to avoid.
std::optional<ImageSize> statedSize(std::span<const std::uint8_t> bytes) {
  // The signature is followed by the length (13) and type of the IHDR chunk, so a match fixes the
  // width at offset 16 and the height at 20.
  static constexpr std::uint8_t kPNG[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  if (bytes.size() >= 24 && std::equal(std::begin(kPNG), std::end(kPNG), bytes.begin())) {
    return ImageSize{bigEndian(bytes, 16, 4), bigEndian(bytes, 20, 4)};
  }
  if (bytes.size() >= 26 && bytes[0] == 'B' && bytes[1] == 'M') {
    // The info header follows the 14-byte file header and begins with its own size, which tells
    // the layouts apart: 12 means 16-bit dimensions, 40 or more means 32-bit ones. Other sizes are
    // left to WIC.
    const std::uint32_t headerSize = littleEndian(bytes, 14, 4);
    if (headerSize == 12) return ImageSize{littleEndian(bytes, 18, 2), littleEndian(bytes, 20, 2)};
    if (headerSize >= 40) {
      const auto height = static_cast<std::int32_t>(littleEndian(bytes, 22, 4));  // negative: rows top-down
      // Subtracting as unsigned turns -480 into 480 and is also defined for the lowest 32-bit
      // value, whose negation would overflow a signed integer.
      return ImageSize{littleEndian(bytes, 18, 4),
                       height < 0 ? 0u - static_cast<std::uint32_t>(height) : static_cast<std::uint32_t>(height)};
    }
    return std::nullopt;
  }
  if (bytes.size() >= 4 && bytes[0] == 0xFF && bytes[1] == 0xD8) {
    // Markers up to the first start of frame (SOF0 to SOF15 without DHT, JPG and DAC).
    for (std::size_t at = 2; at + 4 <= bytes.size() && bytes[at] == 0xFF;) {
      const std::uint8_t marker = bytes[at + 1];
      if (marker == 0xFF) {
        at++;  // fill byte
        continue;
      }
      // The segment length counts its own two bytes but not the two of the marker.
      const std::uint32_t length = bigEndian(bytes, at + 2, 2);
      if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
        // Marker, length and sample precision take 2 + 2 + 1 bytes, then come height and width
        // with two each, hence 9 bytes and the height at offset 5.
        if (at + 9 > bytes.size()) return std::nullopt;
        return ImageSize{bigEndian(bytes, at + 7, 2), bigEndian(bytes, at + 5, 2)};
      }
      // Compressed data follows a start of scan (0xDA), so no further segments can be walked; a
      // length below 2 is malformed.
      if (marker == 0xDA || length < 2) return std::nullopt;
      // An APP0 segment at 2 with length 16 leads to the next marker at 20.
      at += 2 + length;
    }
  }
  // No value means only that the size is unknown here, not that the image is bad.
  return std::nullopt;
}

// Decodes the first frame after checking its size.
Result<RGBAPicture> decode(std::span<const std::uint8_t> bytes, const GUID* container) {
  if (const auto stated = statedSize(bytes); stated && UnacceptableSize(stated->width, stated->height))
    return Failf("image too large: {}x{}", stated->width, stated->height);
  // Declared before the COM pointers so that it is destroyed after them; they must be released
  // while COM is still set up.
  ComScope com;
  if (!com.Usable()) return wic::Failed("CoInitializeEx", com.Result());
  auto frame = firstFrame(bytes, container);
  if (!frame) return std::unexpected(frame.error());
  auto size = frameSize(frame->Get());
  if (!size) return std::unexpected(size.error());
  const UINT width = size->width, height = size->height;
  // Covers formats whose header was not parsed, and a decoder that reports another size than the
  // header did.
  if (UnacceptableSize(width, height)) return Failf("image too large: {}x{}", width, height);
  ComPtr<IWICBitmapSource> rgba;
  HRESULT hr = WICConvertBitmapSource(GUID_WICPixelFormat32bppRGBA, frame->Get(), rgba.Put());
  if (FAILED(hr)) return wic::Failed("convert to RGBA", hr);
  RGBAPicture picture{static_cast<int>(width), static_cast<int>(height), {}};
  // Widening the first factor makes the whole product size_t instead of 32-bit UINT.
  picture.rgba.resize(static_cast<std::size_t>(width) * height * 4);
  hr = rgba->CopyPixels(nullptr, width * 4, static_cast<UINT>(picture.rgba.size()), picture.rgba.data());
  if (FAILED(hr)) return wic::Failed("copy pixels", hr);
  return picture;
}

}  // namespace

// A size is returned however large it is; the limit applies in decode. A header that states its
// size is answered without COM.
Result<ImageSize> ReadImageSize(std::span<const std::uint8_t> bytes) {
  if (const auto stated = statedSize(bytes)) return *stated;
  ComScope com;
  if (!com.Usable()) return wic::Failed("CoInitializeEx", com.Result());
  auto frame = firstFrame(bytes, nullptr);
  if (!frame) return std::unexpected(frame.error());
  return frameSize(frame->Get());
}

// Naming the container makes data in another format fail instead of being decoded by its own
// decoder.
Result<RGBAPicture> DecodePNG(std::span<const std::uint8_t> bytes) { return decode(bytes, &GUID_ContainerFormatPng); }

Result<RGBAPicture> DecodeImage(std::span<const std::uint8_t> bytes) { return decode(bytes, nullptr); }

Result<std::vector<std::uint8_t>> EncodePNG(const RGBAPicture& picture) {
  // Dimensions below 1 are refused first, so the casts to unsigned never see a negative number.
  // The exact byte count matters because the loop below reads every row straight from the buffer.
  if (picture.width < 1 || picture.height < 1 ||
      UnacceptableSize(static_cast<std::uint64_t>(picture.width), static_cast<std::uint64_t>(picture.height)) ||
      picture.rgba.size() != static_cast<std::size_t>(picture.width) * picture.height * 4) {
    return Failf("png: invalid picture {}x{} with {} bytes", picture.width, picture.height, picture.rgba.size());
  }
  ComScope com;
  if (!com.Usable()) return wic::Failed("CoInitializeEx", com.Result());
  auto factory = wic::ImagingFactory();
  if (!factory) return Fail(factory.error());
  ComPtr<IStream> stream;
  // TRUE lets the stream free its memory block on its last release.
  HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, stream.Put());
  if (FAILED(hr)) return wic::Failed("create stream", hr);
  ComPtr<IWICBitmapEncoder> encoder;
  hr = (*factory)->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.Put());
  if (FAILED(hr)) return wic::Failed("create encoder", hr);
  hr = encoder->Initialize(stream.Get(), WICBitmapEncoderNoCache);
  if (FAILED(hr)) return wic::Failed("initialize encoder", hr);
  ComPtr<IWICBitmapFrameEncode> frame;
  hr = encoder->CreateNewFrame(frame.Put(), nullptr);
  if (FAILED(hr)) return wic::Failed("create frame", hr);
  hr = frame->Initialize(nullptr);
  if (FAILED(hr)) return wic::Failed("initialize frame", hr);
  const auto width = static_cast<UINT>(picture.width);
  const auto height = static_cast<UINT>(picture.height);
  hr = frame->SetSize(width, height);
  if (FAILED(hr)) return wic::Failed("set size", hr);
  WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGRA;
  // The encoder may replace the format with the nearest one it supports and still succeed, so the
  // result is compared below.
  hr = frame->SetPixelFormat(&format);
  if (FAILED(hr)) return wic::Failed("set pixel format", hr);
  if (!IsEqualGUID(format, GUID_WICPixelFormat32bppBGRA)) return Fail("wic: the PNG encoder does not take 32-bit BGRA");

  // The encoder takes B, G, R, A: swap a band of rows at a time.
  constexpr UINT kBandRows = 64;
  const UINT rowBytes = width * 4;
  // One buffer serves all bands and the caller's picture stays untouched; a width of 100 needs 400
  // * 64 = 25600 bytes.
  std::vector<BYTE> band(static_cast<std::size_t>(rowBytes) * kBandRows);
  for (UINT y = 0; y < height;) {
    // The last band may be shorter: 150 rows go out as 64, 64 and 22.
    const UINT rows = std::min(kBandRows, height - y);
    const std::uint8_t* in = picture.rgba.data() + static_cast<std::size_t>(y) * rowBytes;
    for (std::size_t i = 0; i < static_cast<std::size_t>(rows) * rowBytes; i += 4) {
      // Red and blue trade places, green and alpha stay: 10 20 30 255 becomes 30 20 10 255.
      band[i] = in[i + 2];
      band[i + 1] = in[i + 1];
      band[i + 2] = in[i];
      band[i + 3] = in[i + 3];
    }
    // Each call continues below the rows already written, so the bands must go from top to bottom.
    hr = frame->WritePixels(rows, rowBytes, rows * rowBytes, band.data());
    if (FAILED(hr)) return wic::Failed("write pixels", hr);
    y += rows;
  }
  return wic::FinishEncoding(*frame.Get(), *encoder.Get(), *stream.Get());
}

}  // namespace dravonik::platform

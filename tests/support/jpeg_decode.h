/*
 * Turns JPEG bytes into tightly packed RGBA pixels that a test can look at one by one, and
 * separately tells which kind of frame header the bytes carry. DecodeJPEG learns the picture's
 * size first, sizes the buffer from it and then has the pixels written there; a failed step ends
 * in an empty optional. The header check walks the marker segments itself and needs no decoder.
 */
#pragma once

// Decodes a JPEG for the tests with a decoder independent of the encoder under test where the platform has one:
// TurboJPEG on Linux, the Windows Imaging Component's decoder on Windows.

#include <cstdint>
#include <optional>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// windows.h first: the COM headers need its types.
#include <objbase.h>
#include <wincodec.h>
#else
#include <turbojpeg.h>
#endif

namespace dravonik {

struct DecodedJPEG {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // stride width x 4

  // The four bytes R, G, B, A of one pixel: with width 10, At(3, 2) starts at byte (2 * 10 + 3) *
  // 4 = 92. x and y must lie inside the picture.
  const std::uint8_t* At(int x, int y) const { return rgba.data() + (static_cast<size_t>(y) * width + x) * 4; }
};

inline std::optional<DecodedJPEG> DecodeJPEG(const std::vector<std::uint8_t>& jpeg) {
  DecodedJPEG decoded;
#ifdef _WIN32
  const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  struct Uninit {
    HRESULT result;
    // Each successful CoInitializeEx, S_FALSE for an already initialised thread included, needs
    // one CoUninitialize; a failed one must get none.
    ~Uninit() {
      if (SUCCEEDED(result)) CoUninitialize();
    }
  } uninit{init};
  IWICImagingFactory* factory = nullptr;
  IWICStream* stream = nullptr;
  IWICBitmapDecoder* decoder = nullptr;
  IWICBitmapFrameDecode* frame = nullptr;
  IWICFormatConverter* converter = nullptr;
  // Each later step runs only while ok holds, so a pointer that an earlier step left null is not
  // used.
  bool ok = SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                       reinterpret_cast<void**>(&factory)));
  ok = ok && SUCCEEDED(factory->CreateStream(&stream));
  ok = ok && SUCCEEDED(stream->InitializeFromMemory(const_cast<BYTE*>(jpeg.data()), static_cast<DWORD>(jpeg.size())));
  ok = ok && SUCCEEDED(factory->CreateDecoderFromStream(stream, nullptr, WICDecodeMetadataCacheOnDemand, &decoder));
  ok = ok && SUCCEEDED(decoder->GetFrame(0, &frame));
  ok = ok && SUCCEEDED(factory->CreateFormatConverter(&converter));
  ok = ok && SUCCEEDED(converter->Initialize(frame, GUID_WICPixelFormat32bppRGBA, WICBitmapDitherTypeNone, nullptr, 0,
                                             WICBitmapPaletteTypeCustom));
  UINT width = 0;
  UINT height = 0;
  ok = ok && SUCCEEDED(converter->GetSize(&width, &height));
  if (ok) {
    decoded.width = static_cast<int>(width);
    decoded.height = static_cast<int>(height);
    decoded.rgba.resize(static_cast<size_t>(width) * height * 4);
    ok = SUCCEEDED(
        converter->CopyPixels(nullptr, width * 4, static_cast<UINT>(decoded.rgba.size()), decoded.rgba.data()));
  }
  // Pointers of steps not reached are still null. The releases must come before the return, where
  // uninit closes COM.
  for (IUnknown* object :
       {static_cast<IUnknown*>(converter), static_cast<IUnknown*>(frame), static_cast<IUnknown*>(decoder),
        static_cast<IUnknown*>(stream), static_cast<IUnknown*>(factory)}) {
    if (object != nullptr) object->Release();
  }
  if (!ok) return std::nullopt;
#else
  tjhandle handle = tjInitDecompress();
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colourspace = 0;
  bool ok = tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colourspace) == 0;
  if (ok) {
    decoded.width = width;
    decoded.height = height;
    decoded.rgba.resize(static_cast<size_t>(width) * height * 4);
    ok = tjDecompress2(handle, jpeg.data(), jpeg.size(), decoded.rgba.data(), width, width * 4, height, TJPF_RGBA, 0) ==
         0;
  }
  tjDestroy(handle);
  if (!ok) return std::nullopt;
#endif
  return decoded;
}

// True when the JPEG is baseline (has a SOF0 frame header and no progressive one).
inline bool IsBaselineJPEG(const std::vector<std::uint8_t>& jpeg) {
  if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return false;
  for (size_t i = 2; i + 4 <= jpeg.size();) {
    if (jpeg[i] != 0xFF) return false;
    const std::uint8_t marker = jpeg[i + 1];
    if (marker == 0xC0) return true;
    // The other start-of-frame markers. C4, C8 and CC lie in the same range but are no frame
    // headers, so the walk steps over them.
    if (marker >= 0xC1 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) return false;
    if (marker == 0xDA) return false;  // scan data before any frame header
    // The big-endian length counts its own two bytes but not the marker: at i = 2, length bytes 00
    // 10 move i by 2 + 16 to 20.
    i += 2 + (static_cast<size_t>(jpeg[i + 2]) << 8 | jpeg[i + 3]);
  }
  return false;
}

}  // namespace dravonik

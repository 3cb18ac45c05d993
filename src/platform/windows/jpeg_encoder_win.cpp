#include <algorithm>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "platform/jpeg_encoder.h"
#include "platform/windows/com_ptr_win.h"
#include "platform/windows/wic_win.h"

// JPEG through the Windows Imaging Component: the platform's own encoder, so the Windows build needs no JPEG library.
namespace dravonik::platform {
namespace {

using wic::ComScope;

constexpr UINT kStripRows = 64;  // rows converted and handed to the encoder at a time

}  // namespace

Result<std::vector<std::uint8_t>> EncodeJPEG(const std::uint8_t* pixels, int width, int height, int stride, int quality,
                                             PixelOrder order) {
  if (pixels == nullptr || width < 1 || height < 1 || stride < width * 4) {
    return Failf("wic: invalid image {}x{} with stride {}", width, height, stride);
  }
  ComScope com;
  if (!com.Usable()) return wic::Failed("CoInitializeEx", com.Result());

  auto made = wic::ImagingFactory();
  if (!made) return std::unexpected(made.error());
  ComPtr<IWICImagingFactory> factory = std::move(*made);
  ComPtr<IStream> stream;
  HRESULT hr;
  hr = CreateStreamOnHGlobal(nullptr, TRUE, stream.Put());
  if (FAILED(hr)) return wic::Failed("create stream", hr);
  ComPtr<IWICBitmapEncoder> encoder;
  hr = factory->CreateEncoder(GUID_ContainerFormatJpeg, nullptr, encoder.Put());
  if (FAILED(hr)) return wic::Failed("create encoder", hr);
  hr = encoder->Initialize(stream.Get(), WICBitmapEncoderNoCache);
  if (FAILED(hr)) return wic::Failed("initialize encoder", hr);

  ComPtr<IWICBitmapFrameEncode> frame;
  ComPtr<IPropertyBag2> options;
  hr = encoder->CreateNewFrame(frame.Put(), options.Put());
  if (FAILED(hr)) return wic::Failed("create frame", hr);
  PROPBAG2 option{};
  wchar_t name[] = L"ImageQuality";
  option.pstrName = name;
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_R4;
  value.fltVal = static_cast<float>(std::clamp(quality, 1, 100)) / 100.0f;
  hr = options->Write(1, &option, &value);
  if (FAILED(hr)) return wic::Failed("set image quality", hr);
  hr = frame->Initialize(options.Get());
  if (FAILED(hr)) return wic::Failed("initialize frame", hr);
  hr = frame->SetSize(static_cast<UINT>(width), static_cast<UINT>(height));
  if (FAILED(hr)) return wic::Failed("set size", hr);
  WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
  hr = frame->SetPixelFormat(&format);
  if (FAILED(hr)) return wic::Failed("set pixel format", hr);
  if (!IsEqualGUID(format, GUID_WICPixelFormat24bppBGR)) return Fail("wic: the encoder does not take 24-bit BGR");

  const UINT rowBytes = static_cast<UINT>(width) * 3;
  std::vector<BYTE> strip(static_cast<size_t>(rowBytes) * kStripRows);
  for (int y = 0; y < height;) {
    const UINT rows = std::min<UINT>(kStripRows, static_cast<UINT>(height - y));
    for (UINT r = 0; r < rows; r++) {
      const std::uint8_t* in = pixels + static_cast<size_t>(y + static_cast<int>(r)) * static_cast<size_t>(stride);
      BYTE* out = strip.data() + static_cast<size_t>(r) * rowBytes;
      if (order == PixelOrder::BGRA) {
        for (int x = 0; x < width; x++, in += 4, out += 3) std::memcpy(out, in, 3);
      } else {
        for (int x = 0; x < width; x++, in += 4, out += 3) {
          out[0] = in[2];
          out[1] = in[1];
          out[2] = in[0];
        }
      }
    }
    hr = frame->WritePixels(rows, rowBytes, rows * rowBytes, strip.data());
    if (FAILED(hr)) return wic::Failed("write pixels", hr);
    y += static_cast<int>(rows);
  }
  return wic::FinishEncoding(*frame.Get(), *encoder.Get(), *stream.Get());
}

}  // namespace dravonik::platform

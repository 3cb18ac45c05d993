#pragma once

#include <windows.h>
// windows.h first: the COM headers need its types.
#include <objbase.h>
#include <wincodec.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/error.h"
#include "platform/windows/com_ptr_win.h"

// What the Windows Imaging Component users share: COM for one call, the imaging factory and the error text.
namespace dravonik::platform::wic {

// COM for the calling thread for one call. A thread that already runs another apartment model keeps it.
class ComScope {
 public:
  ComScope() : result_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComScope() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

  bool Usable() const { return SUCCEEDED(result_) || result_ == RPC_E_CHANGED_MODE; }
  HRESULT Result() const { return result_; }

 private:
  HRESULT result_;
};

// "wic: <step>: HRESULT 0x...".
inline std::unexpected<Error> Failed(const char* step, HRESULT result) {
  return Failf("wic: {}: HRESULT 0x{:08x}", step, static_cast<unsigned long>(result));
}

inline Result<ComPtr<IWICImagingFactory>> ImagingFactory() {
  ComPtr<IWICImagingFactory> factory;
  const HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                      factory.PutVoid());
  if (FAILED(hr)) return Failed("create imaging factory", hr);
  return factory;
}

// Commits the frame and the encoder and returns the bytes they wrote into the memory stream.
inline Result<std::vector<std::uint8_t>> FinishEncoding(IWICBitmapFrameEncode& frame, IWICBitmapEncoder& encoder,
                                                        IStream& stream) {
  HRESULT hr = frame.Commit();
  if (FAILED(hr)) return Failed("commit frame", hr);
  hr = encoder.Commit();
  if (FAILED(hr)) return Failed("commit encoder", hr);
  STATSTG stat{};
  hr = stream.Stat(&stat, STATFLAG_NONAME);
  if (FAILED(hr)) return Failed("stream size", hr);
  HGLOBAL memory = nullptr;
  hr = GetHGlobalFromStream(&stream, &memory);
  if (FAILED(hr)) return Failed("stream memory", hr);
  const auto size = static_cast<std::size_t>(stat.cbSize.QuadPart);
  const void* data = GlobalLock(memory);
  if (data == nullptr) return Fail("wic: cannot lock the encoded stream");
  std::vector<std::uint8_t> bytes(size);
  std::memcpy(bytes.data(), data, size);
  GlobalUnlock(memory);
  return bytes;
}

}  // namespace dravonik::platform::wic

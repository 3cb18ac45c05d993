#include "encoder/openh264_encoder.h"

// OpenH264's own headers give the library's interface: the encoder object's virtual methods, the parameter and
// picture records and the option numbers.
#include <codec_api.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/log.h"
#include "encoder/openh264_provisioning.h"
#include "encoder/yuv.h"
#include "platform/shared_library.h"

namespace dravonik::encoder {

// The option numbers and values the encoder sets, as the library has numbered them since 2.1.1.
static_assert(ENCODER_OPTION_DATAFORMAT == 0 && ENCODER_OPTION_IDR_INTERVAL == 1 && ENCODER_OPTION_BITRATE == 5 &&
              ENCODER_OPTION_RC_FRAME_SKIP == 9 && ENCODER_OPTION_ENABLE_PREFIX_NAL_ADDING == 21);
static_assert(videoFormatI420 == 23 && videoFrameTypeSkip == 4 && SCREEN_CONTENT_REAL_TIME == 1 &&
              RC_QUALITY_MODE == 0 && MAX_LAYER_NUM_OF_FRAME == 128);

namespace {

// A library file with its two entry points, resolved by name.
struct Library {
  platform::SharedLibrary file;
  decltype(&WelsCreateSVCEncoder) create = nullptr;
  decltype(&WelsDestroySVCEncoder) destroy = nullptr;
};

template <typename Function>
Result<Function> entryPoint(const platform::SharedLibrary& file, const char* name) {
  auto address = file.Symbol(name);
  if (!address) return Wrap(address.error(), fmt::format("missing entry point {}", name));
  return reinterpret_cast<Function>(*address);
}

// Loads a library file once per process: a later load of the same file returns the one already loaded. A failed load
// is not remembered, so the next Init tries again.
Result<std::shared_ptr<const Library>> loadLibrary(const std::filesystem::path& path) {
  static std::mutex mu;
  static std::map<std::filesystem::path, std::shared_ptr<const Library>> loaded;
  std::lock_guard lock(mu);
  if (auto found = loaded.find(path); found != loaded.end()) return found->second;
  auto file = platform::SharedLibrary::Open(path);
  if (!file) return Fail(file.error());
  auto create = entryPoint<decltype(&WelsCreateSVCEncoder)>(*file, "WelsCreateSVCEncoder");
  if (!create) return Fail(create.error());
  auto destroy = entryPoint<decltype(&WelsDestroySVCEncoder)>(*file, "WelsDestroySVCEncoder");
  if (!destroy) return Fail(destroy.error());
  auto library = std::make_shared<const Library>(Library{std::move(*file), *create, *destroy});
  loaded.emplace(path, library);
  return library;
}

std::string pathText(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return {text.begin(), text.end()};
}

// kbit/s to bit/s, held within the library's int (a controller may ask for any rate).
int bitsPerSecond(int kbps) {
  return static_cast<int>(std::clamp<std::int64_t>(std::int64_t{kbps} * 1000, std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max()));
}

// Sets an option whose value the library reads through a pointer.
template <typename Value>
int setOption(ISVCEncoder* encoder, ENCODER_OPTION option, Value value) {
  return encoder->SetOption(option, &value);
}

}  // namespace

struct OpenH264Encoder::Instance {
  std::shared_ptr<const Library> library;  // kept loaded while the encoder object lives
  ISVCEncoder* encoder = nullptr;
};

OpenH264Encoder::OpenH264Encoder() : OpenH264Encoder(EnsureOpenH264DLL) {}

OpenH264Encoder::OpenH264Encoder(LibraryLocator locate) : locate_(std::move(locate)) {}

OpenH264Encoder::~OpenH264Encoder() { release(); }

void OpenH264Encoder::release() {
  if (!encoder_) return;
  encoder_->encoder->Uninitialize();
  encoder_->library->destroy(encoder_->encoder);
  encoder_.reset();
}

Result<> OpenH264Encoder::Init(const Config& config) {
  std::lock_guard lock(mu_);
  auto path = locate_();
  if (!path) return Wrap(path.error(), "failed to ensure OpenH264 DLL");
  auto library = loadLibrary(*path);
  if (!library) return Wrap(library.error(), "failed to load OpenH264 DLL");
  log::Printf("🎬 OpenH264 loaded from: {}", pathText(*path));

  release();  // an encoder object of an earlier Init
  initialized_ = false;
  config_ = config;
  ISVCEncoder* encoder = nullptr;
  if (const int result = (*library)->create(&encoder); result != 0 || encoder == nullptr) {
    return Failf("failed to create OpenH264 encoder: {}", result);
  }
  SEncParamBase parameters{};
  parameters.iUsageType = SCREEN_CONTENT_REAL_TIME;
  parameters.iPicWidth = config.Width;
  parameters.iPicHeight = config.Height;
  parameters.iTargetBitrate = bitsPerSecond(config.Bitrate);
  parameters.iRCMode = RC_QUALITY_MODE;
  parameters.fMaxFrameRate = static_cast<float>(config.Framerate);
  if (const int result = encoder->Initialize(&parameters); result != 0) {
    (*library)->destroy(encoder);
    return Failf("failed to initialize OpenH264 encoder: {}", result);
  }
  encoder_ = std::make_unique<Instance>(Instance{*library, encoder});

  setOption(encoder, ENCODER_OPTION_DATAFORMAT, int{videoFormatI420});
  if (config.KeyframeInterval > 0) setOption(encoder, ENCODER_OPTION_IDR_INTERVAL, int{config.KeyframeInterval});
  setOption(encoder, ENCODER_OPTION_ENABLE_PREFIX_NAL_ADDING, int{1});
  setOption(encoder, ENCODER_OPTION_RC_FRAME_SKIP, int{0});

  initialized_ = true;
  frameNum_ = 0;
  log::Printf("🎬 OpenH264 encoder initialized: {}x{} @ {} fps, {} kbps", config.Width, config.Height, config.Framerate,
              config.Bitrate);
  return {};
}

Result<std::vector<std::uint8_t>> OpenH264Encoder::Encode(const screen::RGBAImage& frame, bool keyFrame) {
  std::lock_guard lock(mu_);
  try {
    return encode(frame, keyFrame);
  } catch (const std::exception& fault) {
    return Failf("panic i OpenH264 encode: {}", fault.what());
  } catch (...) {
    return Fail("panic i OpenH264 encode: unknown exception");
  }
}

Result<std::vector<std::uint8_t>> OpenH264Encoder::encode(const screen::RGBAImage& frame, bool keyFrame) {
  if (!initialized_ || !encoder_) return Fail("encoder ikke initialiseret");
  ISVCEncoder* encoder = encoder_->encoder;
  I420Image picture = rgbaToYCbCr(frame);

  // A key frame on request: an IDR period of 1 for this one call, the configured period again afterwards.
  struct IdrPeriod {
    ISVCEncoder* encoder;
    int restore;
    bool active;
    ~IdrPeriod() {
      if (active) setOption(encoder, ENCODER_OPTION_IDR_INTERVAL, restore);
    }
  } idrPeriod{encoder, config_.KeyframeInterval, keyFrame};
  if (keyFrame) setOption(encoder, ENCODER_OPTION_IDR_INTERVAL, int{1});

  SSourcePicture source{};
  source.iColorFormat = videoFormatI420;
  source.iPicWidth = frame.Width();
  source.iPicHeight = frame.Height();
  source.uiTimeStamp = frameNum_;
  source.iStride[0] = picture.YStride();
  source.iStride[1] = picture.CStride();
  source.iStride[2] = picture.CStride();
  source.pData[0] = picture.Y();
  source.pData[1] = picture.Cb();
  source.pData[2] = picture.Cr();
  SFrameBSInfo info{};
  if (const int result = encoder->EncodeFrame(&source, &info); result != 0) return Failf("encode failed: {}", result);
  frameNum_++;
  if (info.eFrameType == videoFrameTypeSkip) return std::vector<std::uint8_t>{};

  // Annex B: every NAL unit behind one 4-byte start code. The library's units already begin with their own start
  // code; that one is replaced, not repeated (a repeated one would leave an empty unit between the two).
  static constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};
  std::vector<std::uint8_t> out;
  out.reserve(info.iFrameSizeInBytes > 0 ? static_cast<std::size_t>(info.iFrameSizeInBytes) + 64 : 0);
  const int layers = std::clamp(info.iLayerNum, 0, MAX_LAYER_NUM_OF_FRAME);
  for (int i = 0; i < layers; i++) {
    const SLayerBSInfo& layer = info.sLayerInfo[i];
    if (layer.iNalCount < 1 || layer.pNalLengthInByte == nullptr || layer.pBsBuf == nullptr) continue;
    std::int64_t total = 0;
    for (int k = 0; k < layer.iNalCount; k++) total += layer.pNalLengthInByte[k];
    std::int64_t offset = 0;
    for (int k = 0; k < layer.iNalCount; k++) {
      const int length = layer.pNalLengthInByte[k];
      if (length < 1 || offset + length > total) break;
      const std::uint8_t* unit = layer.pBsBuf + offset;
      std::size_t skip = 0;
      if (length >= 4 && unit[0] == 0 && unit[1] == 0 && unit[2] == 0 && unit[3] == 1) {
        skip = 4;
      } else if (length >= 3 && unit[0] == 0 && unit[1] == 0 && unit[2] == 1) {
        skip = 3;
      }
      out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
      out.insert(out.end(), unit + skip, unit + length);
      offset += length;
    }
  }
  return out;
}

Result<> OpenH264Encoder::SetBitrate(int kbps) {
  std::lock_guard lock(mu_);
  if (!initialized_ || !encoder_) return Fail("encoder not initialized");
  config_.Bitrate = kbps;
  // The library reads this option as a layer and a rate: the rate for all layers together.
  SBitrateInfo bitrate{};
  bitrate.iLayer = SPATIAL_LAYER_ALL;
  bitrate.iBitrate = bitsPerSecond(kbps);
  if (const int result = setOption(encoder_->encoder, ENCODER_OPTION_BITRATE, bitrate); result != 0) {
    return Failf("failed to set bitrate: {}", result);
  }
  log::Printf("🎬 OpenH264 bitrate set to {} kbps", kbps);
  return {};
}

Result<> OpenH264Encoder::Close() {
  std::lock_guard lock(mu_);
  release();
  initialized_ = false;
  log::Printf("🎬 OpenH264 encoder closed");
  return {};
}

}  // namespace dravonik::encoder

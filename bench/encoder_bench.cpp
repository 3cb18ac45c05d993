// H.264 encoding of 1920 x 1080 screen frames (a desktop where a line of text grows by one glyph per frame), each
// against the cost it is measured by:
// - BM_EncodeFrame: the agent's encoder per frame (RGBA -> I420, OpenH264, the Annex B stream), against GStreamer's
//   openh264enc fed the same RGBA frames (appsrc -> videoconvert -> openh264enc -> appsink; the independent user of the
//   same library, with the same settings: screen content, quality rate control, 2000 kbit/s, 30 fps, one thread, low
//   complexity, no frame skipping, an IDR period of 90) (goal: at most 1.1 times), and against the library alone
//   encoding the frames already converted to I420;
// - BM_ColourConversion: the RGBA -> I420 conversion (each form this processor runs) against libyuv's ABGRToI420,
//   which averages chroma over 2 x 2 blocks where the agent takes the top-left pixel, so its samples differ.
// Each benchmark times every side in the same iterations and reports them as counters, with their ratios.
#include <benchmark/benchmark.h>
#include <codec_api.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <libyuv.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "desktop_picture.h"
#include "encoder/openh264_encoder.h"
#include "encoder/yuv.h"

namespace {

using dravonik::encoder::I420Image;
using dravonik::screen::RGBAImage;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kBitrate = 2000;  // kbit/s
constexpr int kFramerate = 30;
constexpr int kKeyframeInterval = 90;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "encoder bench: %s\n", what.c_str());
  std::abort();
}

// Frames of someone typing: the desktop picture with one line of a window's text written glyph by glyph (8 x 16
// pixels each) from the other variant; after 60 glyphs the line starts again.
class Typing {
 public:
  Typing() : base_(DesktopPicture(kWidth, kHeight, 0)), text_(DesktopPicture(kWidth, kHeight, 1)) {
    frame_ = RGBAImage(kWidth, kHeight, RGBAImage::Uninitialized{});
    std::memcpy(frame_.Data(), base_.data(), frame_.Size());
  }

  const RGBAImage& Frame() const { return frame_; }

  void Next() {
    const bool restart = glyph_ == kGlyphs;
    const auto& from = restart ? base_ : text_;
    const int x = restart ? kLineX : kLineX + glyph_ * 8;
    const int width = restart ? kGlyphs * 8 : 8;
    for (int y = kLineY; y < kLineY + 16; y++) {
      std::memcpy(frame_.PixelAt(x, y), from.data() + (static_cast<size_t>(y) * kWidth + x) * 4,
                  static_cast<size_t>(width) * 4);
    }
    glyph_ = restart ? 0 : glyph_ + 1;
  }

 private:
  static constexpr int kLineX = 160;
  static constexpr int kLineY = 400;
  static constexpr int kGlyphs = 60;

  std::vector<std::uint8_t> base_;
  std::vector<std::uint8_t> text_;
  RGBAImage frame_;
  int glyph_ = 0;
};

// The library alone: the same parameters and options as the agent's encoder, fed I420 pictures.
class LibraryEncoder {
 public:
  LibraryEncoder() {
    if (WelsCreateSVCEncoder(&encoder_) != 0 || encoder_ == nullptr) fail("WelsCreateSVCEncoder");
    SEncParamBase parameters{};
    parameters.iUsageType = SCREEN_CONTENT_REAL_TIME;
    parameters.iPicWidth = kWidth;
    parameters.iPicHeight = kHeight;
    parameters.iTargetBitrate = kBitrate * 1000;
    parameters.iRCMode = RC_QUALITY_MODE;
    parameters.fMaxFrameRate = kFramerate;
    if (encoder_->Initialize(&parameters) != 0) fail("Initialize");
    int format = videoFormatI420;
    int interval = kKeyframeInterval;
    int prefix = 1;
    int skip = 0;
    encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    encoder_->SetOption(ENCODER_OPTION_IDR_INTERVAL, &interval);
    encoder_->SetOption(ENCODER_OPTION_ENABLE_PREFIX_NAL_ADDING, &prefix);
    encoder_->SetOption(ENCODER_OPTION_RC_FRAME_SKIP, &skip);
  }
  ~LibraryEncoder() {
    encoder_->Uninitialize();
    WelsDestroySVCEncoder(encoder_);
  }

  // The frame's size in bytes.
  int Encode(I420Image& picture) {
    SSourcePicture source{};
    source.iColorFormat = videoFormatI420;
    source.iPicWidth = picture.Width();
    source.iPicHeight = picture.Height();
    source.uiTimeStamp = frames_++;
    source.iStride[0] = picture.YStride();
    source.iStride[1] = source.iStride[2] = picture.CStride();
    source.pData[0] = picture.Y();
    source.pData[1] = picture.Cb();
    source.pData[2] = picture.Cr();
    SFrameBSInfo info{};
    if (encoder_->EncodeFrame(&source, &info) != 0) fail("EncodeFrame");
    return info.iFrameSizeInBytes;
  }

 private:
  ISVCEncoder* encoder_ = nullptr;
  long long frames_ = 0;
};

// GStreamer's openh264enc behind appsrc and videoconvert; one frame in, its encoded picture out.
class GStreamerEncoder {
 public:
  GStreamerEncoder() {
    gst_init(nullptr, nullptr);
    const std::string description =
        "appsrc name=src format=time caps=video/x-raw,format=RGBA,width=" + std::to_string(kWidth) +
        ",height=" + std::to_string(kHeight) + ",framerate=" + std::to_string(kFramerate) +
        "/1 ! videoconvert ! video/x-raw,format=I420 ! openh264enc usage-type=screen rate-control=quality bitrate=" +
        std::to_string(kBitrate * 1000) + " gop-size=" + std::to_string(kKeyframeInterval) +
        " multi-thread=1 complexity=low enable-frame-skip=false ! appsink name=sink sync=false";
    GError* error = nullptr;
    pipeline_ = gst_parse_launch(description.c_str(), &error);
    if (pipeline_ == nullptr || error != nullptr) fail(std::string("pipeline: ") + (error ? error->message : "?"));
    source_ = gst_bin_get_by_name(GST_BIN(pipeline_), "src");
    sink_ = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) fail("PLAYING");
  }
  ~GStreamerEncoder() {
    gst_app_src_end_of_stream(GST_APP_SRC(source_));
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(sink_);
    gst_object_unref(source_);
    gst_object_unref(pipeline_);
  }

  // The frame's size in bytes. The frame is lent to the pipeline without a copy and waited back.
  int Encode(const RGBAImage& frame) {
    inUse_ = true;
    GstBuffer* buffer = gst_buffer_new_wrapped_full(
        GST_MEMORY_FLAG_READONLY, const_cast<std::uint8_t*>(frame.Data()), frame.Size(), 0, frame.Size(), &inUse_,
        [](gpointer flag) { static_cast<std::atomic<bool>*>(flag)->store(false); });
    GST_BUFFER_PTS(buffer) = frames_ * GST_SECOND / kFramerate;
    GST_BUFFER_DURATION(buffer) = GST_SECOND / kFramerate;
    frames_++;
    if (gst_app_src_push_buffer(GST_APP_SRC(source_), buffer) != GST_FLOW_OK) fail("push");
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), 30 * GST_SECOND);
    if (sample == nullptr) fail("no encoded frame");
    const int size = static_cast<int>(gst_buffer_get_size(gst_sample_get_buffer(sample)));
    gst_sample_unref(sample);
    return size;
  }

  // Waits until the pipeline let go of the last frame (before it changes).
  void Release() const {
    while (inUse_) std::this_thread::yield();
  }

 private:
  GstElement* pipeline_ = nullptr;
  GstElement* source_ = nullptr;
  GstElement* sink_ = nullptr;
  std::atomic<bool> inUse_{false};
  GstClockTime frames_ = 0;
};

std::unique_ptr<dravonik::encoder::OpenH264Encoder> agentEncoder() {
  auto encoder = std::make_unique<dravonik::encoder::OpenH264Encoder>(
      []() -> dravonik::Result<std::filesystem::path> { return std::filesystem::path(DRAVONIK_OPENH264_LIBRARY); });
  dravonik::log::SetDestinations(nullptr, nullptr, dravonik::log::Precision::Seconds);  // no encoder lines
  auto started = encoder->Init(dravonik::encoder::Config{.Width = kWidth,
                                                         .Height = kHeight,
                                                         .Bitrate = kBitrate,
                                                         .Framerate = kFramerate,
                                                         .KeyframeInterval = kKeyframeInterval});
  dravonik::log::ResetDestinations();
  if (!started) fail(started.error().text());
  return encoder;
}

void BM_EncodeFrame(benchmark::State& state) {
  Typing typing;
  auto agent = agentEncoder();
  LibraryEncoder library;
  GStreamerEncoder gstreamer;
  // The first frame (an IDR picture with the parameter sets) is not what a running stream costs.
  I420Image converted = dravonik::encoder::rgbaToYCbCr(typing.Frame());
  if (!agent->Encode(typing.Frame(), false)) fail("first frame");
  library.Encode(converted);
  gstreamer.Encode(typing.Frame());
  double agentTime = 0;
  double libraryTime = 0;
  double gstreamerTime = 0;
  double agentBytes = 0;
  double libraryBytes = 0;
  double gstreamerBytes = 0;
  for (auto _ : state) {
    gstreamer.Release();
    typing.Next();
    converted = dravonik::encoder::rgbaToYCbCr(typing.Frame());
    const auto start = Clock::now();
    const auto encoded = agent->Encode(typing.Frame(), false);
    const auto agentDone = Clock::now();
    const int librarySize = library.Encode(converted);
    const auto libraryDone = Clock::now();
    const int gstreamerSize = gstreamer.Encode(typing.Frame());
    const auto end = Clock::now();
    if (!encoded) fail(encoded.error().text());
    agentTime += seconds(agentDone - start);
    libraryTime += seconds(libraryDone - agentDone);
    gstreamerTime += seconds(end - libraryDone);
    agentBytes += static_cast<double>(encoded->size());
    libraryBytes += librarySize;
    gstreamerBytes += gstreamerSize;
    state.SetIterationTime(seconds(agentDone - start));
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["agent_ms"] = agentTime / n * 1000;
  state.counters["gstreamer_ms"] = gstreamerTime / n * 1000;
  state.counters["library_ms"] = libraryTime / n * 1000;
  state.counters["ratio_gstreamer"] = agentTime / gstreamerTime;
  state.counters["ratio_library"] = agentTime / libraryTime;
  state.counters["agent_bytes"] = agentBytes / n;
  state.counters["gstreamer_bytes"] = gstreamerBytes / n;
  state.counters["library_bytes"] = libraryBytes / n;
}
BENCHMARK(BM_EncodeFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_ColourConversion(benchmark::State& state) {
  Typing typing;
  const RGBAImage& frame = typing.Frame();
  I420Image ours(kWidth, kHeight);
  I420Image theirs(kWidth, kHeight);
  const auto forms = dravonik::encoder::rgbaToYCbCrForms();
  std::vector<double> formTimes(forms.size(), 0);
  double libyuvTime = 0;
  for (auto _ : state) {
    double fastest = 0;  // the form the encoder uses is the last
    for (size_t i = 0; i < forms.size(); i++) {
      const auto start = Clock::now();
      forms[i].second(frame.Data(), frame.Stride(), kWidth, kHeight, ours.Y(), ours.YStride(), ours.Cb(), ours.Cr(),
                      ours.CStride());
      benchmark::ClobberMemory();
      fastest = seconds(Clock::now() - start);
      formTimes[i] += fastest;
    }
    const auto start = Clock::now();
    libyuv::ABGRToI420(frame.Data(), frame.Stride(), theirs.Y(), theirs.YStride(), theirs.Cb(), theirs.CStride(),
                       theirs.Cr(), theirs.CStride(), kWidth, kHeight);
    benchmark::ClobberMemory();
    libyuvTime += seconds(Clock::now() - start);
    state.SetIterationTime(fastest);
  }
  const double n = static_cast<double>(state.iterations());
  for (size_t i = 0; i < forms.size(); i++) state.counters[forms[i].first + "_ms"] = formTimes[i] / n * 1000;
  state.counters["libyuv_ms"] = libyuvTime / n * 1000;
  state.counters["ratio_libyuv"] = formTimes.back() / libyuvTime;
  // Whether libyuv would give the same samples: Y yes, chroma no (it averages).
  const size_t chroma = static_cast<size_t>(ours.CStride()) * ((kHeight + 1) / 2);
  state.counters["libyuv_same_y"] = std::memcmp(ours.Y(), theirs.Y(), static_cast<size_t>(kWidth) * kHeight) == 0;
  state.counters["libyuv_same_chroma"] =
      std::memcmp(ours.Cb(), theirs.Cb(), chroma) == 0 && std::memcmp(ours.Cr(), theirs.Cr(), chroma) == 0;
}
BENCHMARK(BM_ColourConversion)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

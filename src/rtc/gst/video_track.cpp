#include <gst/app/gstappsrc.h>

#include "rtc/gst/internal.h"

namespace dravonik::rtc::gst {
namespace {

Result<std::shared_ptr<VideoTrack>> CreateVideoTrackImpl() {
  GstElement* source = gst_element_factory_make("appsrc", nullptr);
  GstElement* payloader = gst_element_factory_make("rtph264pay", nullptr);
  if (!source || !payloader) {
    if (source) gst_object_unref(source);
    if (payloader) gst_object_unref(payloader);
    return Fail("failed to create video track: appsrc or rtph264pay is missing");
  }
  gst_object_ref_sink(source);
  gst_object_ref_sink(payloader);
  GstCaps* caps = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
  // Live, time-stamped by the track; at most 8 MiB wait for the network, the oldest samples go first.
  g_object_set(source, "caps", caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, "max-bytes",
               guint64{8 << 20}, nullptr);
  gst_app_src_set_leaky_type(GST_APP_SRC(source), GST_APP_LEAKY_TYPE_DOWNSTREAM);
  gst_caps_unref(caps);
  // SPS and PPS before every key frame; one packet per NAL unit or fragment, sent at once.
  gst_util_set_object_arg(G_OBJECT(payloader), "aggregate-mode", "zero-latency");
  g_object_set(payloader, "config-interval", -1, "pt", 96, nullptr);
  return std::make_shared<VideoTrackImpl>(source, payloader);
}

}  // namespace

VideoTrackImpl::VideoTrackImpl(GstElement* source, GstElement* payloader) : source_(source), payloader_(payloader) {}

VideoTrackImpl::~VideoTrackImpl() {
  gst_object_unref(source_);
  gst_object_unref(payloader_);
}

bool VideoTrackImpl::Attach(std::shared_ptr<Liveness> liveness) {
  std::lock_guard lock(mutex_);
  if (attached_) return false;
  attached_ = true;
  liveness_ = std::move(liveness);
  return true;
}

void VideoTrackImpl::Closed() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

std::function<void()> VideoTrackImpl::keyFrameCallback() const {
  std::lock_guard lock(mutex_);
  return onKeyFrame_;
}

void VideoTrackImpl::OnKeyFrameRequest(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  onKeyFrame_ = std::move(callback);
}

Result<> VideoTrackImpl::WriteSample(std::span<const std::uint8_t> annexB, std::chrono::nanoseconds duration) {
  std::lock_guard lock(mutex_);
  if (!attached_) return Fail("video track is not added to a connection");
  if (closed_) return Fail("video track's connection is closed");
  if (annexB.empty()) return Fail("empty video sample");

  // Time stamps run on with the durations, but never behind the pipeline's clock, so a pause in writing shows as
  // the same pause on the receiver's side.
  GstClockTime now = 0;
  if (GstClock* clock = gst_element_get_clock(source_)) {
    now = gst_clock_get_time(clock) - gst_element_get_base_time(source_);
    gst_object_unref(clock);
  }
  if (!GST_CLOCK_TIME_IS_VALID(nextTimestamp_) || nextTimestamp_ < now) nextTimestamp_ = now;
  GstBuffer* buffer = gst_buffer_new_memdup(annexB.data(), annexB.size());
  GST_BUFFER_PTS(buffer) = nextTimestamp_;
  GST_BUFFER_DTS(buffer) = nextTimestamp_;
  GST_BUFFER_DURATION(buffer) = static_cast<GstClockTime>(duration.count());
  nextTimestamp_ += static_cast<GstClockTime>(duration.count());
  const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(source_), buffer);  // takes the buffer
  if (flow != GST_FLOW_OK) return Failf("failed to write video sample: {}", gst_flow_get_name(flow));
  liveness_->Sent();
  return {};
}

}  // namespace dravonik::rtc::gst

namespace dravonik::rtc {

Result<std::shared_ptr<VideoTrack>> CreateVideoTrack() {
  if (auto ready = Initialize(); !ready) return Wrap(ready.error(), "failed to create video track");
  return gst::CreateVideoTrackImpl();
}

}  // namespace dravonik::rtc

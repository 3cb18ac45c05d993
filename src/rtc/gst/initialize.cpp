// The process's start of the WebRTC stack: GStreamer, the elements a connection needs, the shared DTLS certificate
// and the event thread.
#include <gst/gst.h>

#include <string>

#include "rtc/gst/bundled_plugins.h"
#include "rtc/gst/event_loop.h"
#include "rtc/rtc.h"

namespace dravonik::rtc {
namespace {

// GStreamer's SCTP plugin (1.22) starts its SCTP stack with the first association of the process, stops it when the
// last one is gone and starts it again with the next one, whether or not the stop succeeded; connections made one
// after the other then crashed inside the stack now and then. One idle association for the life of the process keeps
// the stack running: a decoder, out of any pipeline, with an association id that webrtcbin never picks (it draws ids
// below 65535).
class SctpStackKeeper {
 public:
  static constexpr guint kAssociationId = 65535;

  ~SctpStackKeeper() {
    if (!decoder_) return;
    gst_element_set_state(decoder_, GST_STATE_NULL);
    gst_object_unref(decoder_);
  }

  Result<> Start() {
    decoder_ = gst_element_factory_make("sctpdec", nullptr);
    if (!decoder_) return Fail("failed to start the SCTP stack: sctpdec is missing");
    gst_object_ref_sink(decoder_);
    g_object_set(decoder_, "sctp-association-id", kAssociationId, nullptr);
    if (gst_element_set_state(decoder_, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) {
      return Fail("failed to start the SCTP stack");
    }
    return {};
  }

 private:
  GstElement* decoder_ = nullptr;
};

Result<> InitializeOnce() {
  if (auto bundled = gst::UseBundledPlugins(); !bundled) return Wrap(bundled.error(), "failed to initialise GStreamer");
  GError* error = nullptr;
  if (!gst_init_check(nullptr, nullptr, &error)) {
    const std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    return Failf("failed to initialise GStreamer: {}", text);
  }
  struct Needed {
    const char* element;
    const char* package;
  };
  for (const Needed& needed : {Needed{"webrtcbin", "gstreamer1.0-plugins-bad"},
                               {"dtlsdec", "gstreamer1.0-plugins-bad"},
                               {"sctpenc", "gstreamer1.0-plugins-bad"},
                               {"sctpdec", "gstreamer1.0-plugins-bad"},
                               {"srtpenc", "gstreamer1.0-plugins-bad"},
                               {"nicesrc", "gstreamer1.0-nice"},
                               {"rtpbin", "gstreamer1.0-plugins-good"},
                               {"rtph264pay", "gstreamer1.0-plugins-good"},
                               {"appsrc", "gstreamer1.0-plugins-base"}}) {
    GstElementFactory* factory = gst_element_factory_find(needed.element);
    if (!factory) return Failf("GStreamer element {} is missing (package {})", needed.element, needed.package);
    gst_object_unref(factory);
  }
  // The first DTLS element makes the process's certificate; doing it here keeps it off the first answer.
  GstElement* dtls = gst_element_factory_make("dtlsdec", nullptr);
  if (!dtls) return Fail("failed to create the DTLS certificate");
  gst_object_unref(gst_object_ref_sink(dtls));
  static SctpStackKeeper sctp;
  if (auto started = sctp.Start(); !started) return started;
  gst::EventLoop::Instance();
  return {};
}

}  // namespace

Result<> Initialize() {
  static const Result<> result = InitializeOnce();
  return result;
}

}  // namespace dravonik::rtc

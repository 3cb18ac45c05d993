// The process's start of the WebRTC stack: GStreamer, the elements a connection needs, the shared DTLS certificate
// and the event thread.
#include <gst/gst.h>

#include <string>

#include "rtc/gst/event_loop.h"
#include "rtc/rtc.h"

namespace dravonik::rtc {
namespace {

Result<> InitializeOnce() {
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
  gst::EventLoop::Instance();
  return {};
}

}  // namespace

Result<> Initialize() {
  static const Result<> result = InitializeOnce();
  return result;
}

}  // namespace dravonik::rtc

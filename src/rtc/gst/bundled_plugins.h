#pragma once

#include "base/error.h"

namespace dravonik::rtc::gst {

// A GStreamer shipped with the program (the Windows build) keeps its plugins in a "gstreamer-1.0" folder beside the
// executable. When that folder exists, GStreamer is pointed at it alone, with a plugin registry of the agent's own,
// so that another GStreamer on the machine is neither loaded nor disturbed. Without it the system's GStreamer is used
// as it is. Called once, before GStreamer starts.
Result<> UseBundledPlugins();

}  // namespace dravonik::rtc::gst

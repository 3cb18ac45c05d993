// The connection's statistics: webrtcbin's report read for a round-trip time, plus the channels' own counters.
#include "rtc/gst/internal.h"

namespace dravonik::rtc::gst {
namespace {

// The round-trip times that webrtcbin's statistics report holds.
struct RoundTripTimes {
  std::optional<double> candidatePair;  // of the selected candidate pair
  std::optional<double> rtcp;           // from the receiver's RTCP reports
};

RoundTripTimes ReadRoundTripTimes(const GstStructure* report) {
  RoundTripTimes found;
  gst_structure_foreach(
      report,
      [](GQuark, const GValue* value, gpointer data) -> gboolean {
        auto& times = *static_cast<RoundTripTimes*>(data);
        if (!GST_VALUE_HOLDS_STRUCTURE(value)) return TRUE;
        const GstStructure* entry = gst_value_get_structure(value);
        GstWebRTCStatsType type{};
        if (!gst_structure_get(entry, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr)) return TRUE;
        double rtt = 0;
        if (type == GST_WEBRTC_STATS_CANDIDATE_PAIR &&
            (gst_structure_get_double(entry, "current-round-trip-time", &rtt) ||
             gst_structure_get_double(entry, "total-round-trip-time", &rtt))) {
          times.candidatePair = rtt;
        } else if (type == GST_WEBRTC_STATS_REMOTE_INBOUND_RTP &&
                   gst_structure_get_double(entry, "round-trip-time", &rtt)) {
          times.rtcp = rtt;
        }
        return TRUE;
      },
      &found);
  return found;
}

}  // namespace

Result<StatsReport> Core::GetStats() {
  auto reply = waits_.Await("failed to get statistics", [&](GstPromise* promise) {
    g_signal_emit_by_name(webrtc_, "get-stats", nullptr, promise);
  });
  if (!reply) return std::unexpected(reply.error());
  const RoundTripTimes times = ReadRoundTripTimes(*reply);
  gst_structure_free(*reply);
  StatsReport report;
  report.roundTripTimeSeconds = times.candidatePair ? times.candidatePair
                                : times.rtcp        ? times.rtcp
                                                    : liveness_->ResponseTimeSeconds();
  std::lock_guard lock(mutex_);
  for (const auto& channel : channels_) report.dataChannels.push_back(channel->Stats());
  return report;
}

}  // namespace dravonik::rtc::gst

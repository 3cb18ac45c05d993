#include "rtc/rtc.h"

#include <sstream>

namespace dravonik::rtc {

std::string_view ToString(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::New: return "new";
    case PeerConnectionState::Connecting: return "connecting";
    case PeerConnectionState::Connected: return "connected";
    case PeerConnectionState::Disconnected: return "disconnected";
    case PeerConnectionState::Failed: return "failed";
    case PeerConnectionState::Closed: return "closed";
  }
  return "unknown";
}

std::string_view ToString(IceConnectionState state) {
  switch (state) {
    case IceConnectionState::New: return "new";
    case IceConnectionState::Checking: return "checking";
    case IceConnectionState::Connected: return "connected";
    case IceConnectionState::Completed: return "completed";
    case IceConnectionState::Failed: return "failed";
    case IceConnectionState::Disconnected: return "disconnected";
    case IceConnectionState::Closed: return "closed";
  }
  return "unknown";
}

std::string_view ToString(DataChannelState state) {
  switch (state) {
    case DataChannelState::Connecting: return "connecting";
    case DataChannelState::Open: return "open";
    case DataChannelState::Closing: return "closing";
    case DataChannelState::Closed: return "closed";
  }
  return "unknown";
}

std::string IceCandidate::type() const {
  std::istringstream words(candidate);
  for (std::string word; words >> word;) {
    if (word == "typ" && words >> word) return word;
  }
  return "";
}

}  // namespace dravonik::rtc

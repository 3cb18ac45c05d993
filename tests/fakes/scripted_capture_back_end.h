#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <string_view>

#include "platform/screen_capture.h"

namespace dravonik {

// A native capture back end that answers each capture with the next result code of its script. On 0 it fills the
// buffer with one native B, G, R, A pixel. Its codes: 0 a frame, 1 nothing changed, -1 a wrong call, anything else a
// failed record. Like the preferred back ends it may report that nothing changed and keeps its alpha; the `Opaque`
// variant behaves like the fallbacks.
template <bool Opaque = false>
struct ScriptedCaptureBackEnd {
  struct State {
    std::deque<int> codes;
    std::array<std::uint8_t, 4> pixel{10, 20, 30, 40};  // B, G, R, A
    int closed = 0;
  };
  static constexpr std::string_view kName = "scripted";
  static constexpr std::string_view kTitle = "Scripted";
  static constexpr bool kReportsNoNewFrame = !Opaque;
  static constexpr bool kOpaque = Opaque;

  static int Capture(State* state, std::uint8_t* buffer, std::int32_t length) {
    const int code = state->codes.front();
    state->codes.pop_front();
    if (code == 0) {
      for (std::int32_t i = 0; i + 4 <= length; i += 4) std::copy(state->pixel.begin(), state->pixel.end(), buffer + i);
    }
    return code;
  }
  static void Close(State* state) { ++state->closed; }
  static constexpr platform::CaptureOutcome Outcome(int code) {
    switch (code) {
      case 0:
        return platform::CaptureOutcome::Frame;
      case 1:
        return platform::CaptureOutcome::NoNewFrame;
      case -1:
        return platform::CaptureOutcome::Failed;
      default:
        return platform::CaptureOutcome::RebuildNeeded;
    }
  }
};

}  // namespace dravonik

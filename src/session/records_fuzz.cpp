// Fuzz target: rows of "session_signaling" as the backend lists them, and the offer and candidate payloads inside
// them. Input: a listing body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "session/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dravonik::session;
  const auto rows = DecodeSignalMessages(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!rows) return 0;
  for (const SignalMessage& row : *rows) {
    if (auto offer = DecodeOfferPayload(row.Payload); offer) (void)offer->SDP.size();
    if (auto ice = DecodeICEPayload(row.Payload); ice && ice->SDPMLineIndex) {
      if (*ice->SDPMLineIndex < 0 || *ice->SDPMLineIndex > 65535) __builtin_trap();
    }
  }
  return 0;
}

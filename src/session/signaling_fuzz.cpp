// Fuzz target: the backend's answers to every request of the session side (pending controller sessions, dashboard
// offers and their device check, signalling and kick rows, the kick verdict, and the answers to the writes).
// Input: the answers in the order the requests are made, separated by NUL bytes ("<status> <body>" or a body).
#include <cstddef>
#include <cstdint>
#include <span>

#include "auth/token_provider.h"
#include "session/signaling.h"
#include "tests/fuzz/fake_backend.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dravonik::fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dravonik;
  fuzz::SetAnswers(fuzz::SplitAnswers(std::span(data, size)));
  const auth::TokenProvider tokens(auth::Credentials{.AccessToken = "token"},
                                   [](const std::string&) -> Result<auth::Renewal> { return Fail("no renewal"); });
  const session::Signaling signaling(backend::Client("http://backend.invalid", "anon"), "device", tokens);
  (void)signaling.fetchPendingSessions();
  (void)signaling.fetchWebDashboardSessions();
  (void)signaling.fetchSignalingMessages("session", "dashboard");
  (void)signaling.fetchKickSignals("session");
  (void)signaling.checkIfKicked("session");
  signaling.sendAnswer("session", R"({"type":"answer","sdp":"v=0"})");
  (void)signaling.sendAnswerToSignaling("session", "v=0");
  (void)signaling.updateSessionStatus("session", session::OfferSource::Dashboard, "ended");
  signaling.sendICECandidate("session", rtc::IceCandidate{"candidate:1 1 udp 1 127.0.0.1 9 typ host"});
  return 0;
}

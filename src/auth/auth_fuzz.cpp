// Fuzz target: the authentication service's and the approval table's answers to a sign-in and a token refresh.
// Input: the answers in the order the requests are made, separated by NUL bytes ("<status> <body>" or a body): the
// token answer of the sign-in, the approval rows, then the refresh's token answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "auth/auth.h"
#include "tests/fuzz/fake_backend.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dravonik::fuzz::QuietLog();
  // No folder to store credentials in: an approved sign-in goes through saving, which then fails without writing.
  unsetenv("APPDATA");
  unsetenv("ProgramData");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dravonik;
  auto answers = fuzz::SplitAnswers(std::span(data, size));
  fuzz::SetAnswers(answers);
  (void)auth::Login("http://backend.invalid", "anon", "user@example.com", "password");
  // The refresh reads the answer after those the sign-in took.
  const std::size_t used = fuzz::RequestsMade();
  if (used < answers.size()) answers.erase(answers.begin(), answers.begin() + static_cast<std::ptrdiff_t>(used));
  fuzz::SetAnswers(std::move(answers));
  (void)auth::RefreshToken("http://backend.invalid", "anon", "refresh");
  return 0;
}

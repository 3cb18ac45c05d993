/*
 * Replaces the HTTP transport with a process-wide answer list and a request counter, both under
 * one mutex. SplitAnswers turns input into a list, SetAnswers installs it and restarts the count,
 * and SendHttp uses that count to pick its answer.
 */
#include "tests/fuzz/fake_backend.h"

#include <algorithm>
#include <mutex>

#include "base/log.h"
#include "platform/http_client.h"

namespace dravonik {
namespace fuzz {
namespace {

std::mutex mutex;
std::vector<Answer> answers;
std::size_t requests = 0;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::vector<Answer> SplitAnswers(std::span<const std::uint8_t> data) {
  std::vector<Answer> parts;
  const std::string text(data.begin(), data.end());
  // Runs at least once, so empty input still gives one answer with an empty body, and a trailing
  // NUL adds another.
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\0', start);
    std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    Answer answer;
    // "404 x" gives status 404 and body "x"; "404" alone stays a body. Three checked digits keep
    // std::stol from throwing.
    if (part.size() >= 4 && isDigit(part[0]) && isDigit(part[1]) && isDigit(part[2]) && part[3] == ' ') {
      answer.status = std::stol(part.substr(0, 3));
      part.erase(0, 4);
    }
    answer.body = std::move(part);
    parts.push_back(std::move(answer));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

void SetAnswers(std::vector<Answer> next) {
  std::lock_guard lock(mutex);
  answers = std::move(next);
  requests = 0;
}

std::size_t RequestsMade() {
  std::lock_guard lock(mutex);
  return requests;
}

void QuietLog() { log::SetDestinations(nullptr, nullptr, log::Precision::Seconds); }

}  // namespace fuzz

namespace platform {

Result<HttpResponse> SendHttp(const HttpRequest&) {
  std::lock_guard lock(fuzz::mutex);
  // Returns before counting, so RequestsMade leaves refused requests out.
  if (fuzz::answers.empty()) return Fail("connection refused");
  const fuzz::Answer& answer = fuzz::answers[std::min(fuzz::requests, fuzz::answers.size() - 1)];
  ++fuzz::requests;
  return HttpResponse{answer.status, answer.body};
}

}  // namespace platform
}  // namespace dravonik

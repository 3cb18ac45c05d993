#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace dravonik::platform {

struct HttpRequest {
  std::string method;  // "GET", "POST", "PATCH", "DELETE"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{10000};  // overall: connect, send and the whole response
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// One request with its own time-out. A transport failure or time-out is an error; any status is a response.
// Redirects are not followed: a redirect is the answer.
Result<HttpResponse> SendHttp(const HttpRequest& request);

// A download: a GET whose body may be large and slow, handed over in pieces as it arrives. There is no limit on the
// whole transfer, only on each wait.
struct HttpDownloadRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds connectTimeout{30000};  // to connect (and send the request)
  // The longest wait for the answer and then for each further piece of the body (curl counts whole seconds).
  std::chrono::milliseconds idleTimeout{60000};
  // When set, the whole transfer (the answer and all of its body) must end within this time.
  std::optional<std::chrono::milliseconds> timeout;
};

// What the receiver of a download wants after each step.
enum class HttpFlow { Continue, Stop };

struct HttpDownloadReceiver {
  // Once, before any piece: the status of the final answer and the body's length as announced (-1: not announced).
  std::function<HttpFlow(long status, std::int64_t length)> onResponse;
  // Each piece of the body, in order.
  std::function<HttpFlow(std::string_view piece)> onBody;
};

struct HttpDownloadOutcome {
  long status = 0;
  bool stopped = false;  // the receiver said Stop; the rest was not read
};

// Runs a download. Redirects to http and https locations are followed (at most 10). A transport failure, a time-out
// and a body that ends short of its announced length are errors; any status is an outcome.
Result<HttpDownloadOutcome> DownloadHttp(const HttpDownloadRequest& request, const HttpDownloadReceiver& receiver);

}  // namespace dravonik::platform

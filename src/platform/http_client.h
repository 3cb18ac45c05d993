#pragma once

#include <chrono>
#include <string>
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
Result<HttpResponse> SendHttp(const HttpRequest& request);

}  // namespace dravonik::platform

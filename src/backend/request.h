#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "platform/http_client.h"

namespace dravonik::backend {

// Query parameters in the order given; the encoder sorts them by key.
using Query = std::vector<std::pair<std::string, std::string>>;

// Form encoding of one component: letters, digits and "-_.~" stay, a blank becomes "+", every other byte %XX.
std::string QueryEscape(std::string_view text);

// "key=value&..." with keys in ascending order (values of one key keep their order).
std::string EncodeQuery(Query query);

struct Request {
  std::string method;  // "GET", "POST", "PATCH", "DELETE"
  std::string path;    // appended to the base URL as it stands, e.g. "/rest/v1/remote_devices"
  Query query;         // PostgREST filters: {"device_id", "eq.abc"}, {"select", "*"}
  std::string bearer;  // token for "Authorization: Bearer ..."; empty: no Authorization header
  std::optional<Json> body;
  std::string prefer;  // "Prefer" header; empty: none
  std::chrono::milliseconds timeout{10000};
};

struct Response {
  long status = 0;
  std::string body;
};

using Transport = std::function<Result<platform::HttpResponse>(const platform::HttpRequest&)>;

// The one way the agent talks to its backend: base URL plus path, the anonymous key in "apikey" on every request,
// JSON bodies with "Content-Type", each request with its own overall time-out.
class Client {
 public:
  Client(std::string baseURL, std::string anonKey, Transport transport = platform::SendHttp);

  Result<Response> Send(const Request& request) const;

  // The HTTP request that Send hands to the transport.
  Result<platform::HttpRequest> Build(const Request& request) const;

  const std::string& anonKey() const { return anonKey_; }

 private:
  std::string baseURL_;
  std::string anonKey_;
  Transport transport_;
};

}  // namespace dravonik::backend

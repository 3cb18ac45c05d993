/*
 * Turns a backend request into a complete HTTP request and hands it to a replaceable transport.
 * Build does the assembly without sending anything, and Send adds the transport call. Errors come
 * only from encoding the body or from the transport; an HTTP status such as 404 is returned as a
 * normal response for the caller to judge.
 */
#include "backend/request.h"

#include <algorithm>

namespace dravonik::backend {

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Plain char may be signed, and a negative value would index kHex out of range after the
    // shift. As an unsigned byte, 0xC3 splits into 12 and 3 and becomes %C3.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '-' ||
        byte == '_' || byte == '.' || byte == '~') {
      out += c;
    } else if (byte == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

std::string EncodeQuery(Query query) {
  // The query is taken by value, so sorting leaves the caller's order alone. The stable sort is
  // what keeps repeated keys in the order given.
  std::stable_sort(query.begin(), query.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : query) {
    if (!out.empty()) out += '&';
    out += QueryEscape(key) + "=" + QueryEscape(value);
  }
  return out;
}

Client::Client(std::string baseURL, std::string anonKey, Transport transport)
    : baseURL_(std::move(baseURL)), anonKey_(std::move(anonKey)), transport_(std::move(transport)) {}

Result<platform::HttpRequest> Client::Build(const Request& request) const {
  platform::HttpRequest http;
  http.method = request.method;
  http.url = baseURL_ + request.path;
  if (!request.query.empty()) {
    // A path that already carries a query, such as "/token?grant_type=password", is continued with
    // "&", as a second "?" would not start a new parameter.
    http.url += request.path.find('?') == std::string::npos ? '?' : '&';
    http.url += EncodeQuery(request.query);
  }
  http.timeout = request.timeout;
  http.headers.emplace_back("apikey", anonKey_);
  if (!request.bearer.empty()) http.headers.emplace_back("Authorization", "Bearer " + request.bearer);
  // Presence decides, not content: an empty JSON object is still sent, together with its
  // Content-Type.
  if (request.body) {
    auto body = EncodeJSON(*request.body);
    if (!body) return std::unexpected(body.error());
    http.body = std::move(*body);
    http.headers.emplace_back("Content-Type", "application/json");
  }
  if (!request.prefer.empty()) http.headers.emplace_back("Prefer", request.prefer);
  return http;
}

Result<Response> Client::Send(const Request& request) const {
  auto http = Build(request);
  if (!http) return std::unexpected(http.error());
  auto answer = transport_(*http);
  if (!answer) return std::unexpected(answer.error());
  return Response{answer->status, std::move(answer->body)};
}

}  // namespace dravonik::backend

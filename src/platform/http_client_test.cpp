// The real transport (curl on Linux, WinHTTP on Windows) against a real server on 127.0.0.1.

#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/http_server.h"

namespace dravonik::platform {
namespace {

using namespace std::chrono_literals;
using Server = LoopbackHttpServer;

TEST(HttpClient, RequestAndResponseRoundTrip) {
  struct Case {
    std::string method;
    std::string body;
    int status;
    std::string reply;
  };
  const std::string large(300 * 1024, 'q');  // more than one read on either side
  const Case cases[] = {
      {"GET", "", 200, R"([{"id":1}])"},
      {"POST", R"({"email":"a@b.c","password":"æ ø"})", 201, "created"},
      {"PATCH", large, 204, ""},
      {"DELETE", "", 404, R"({"message":"not found"})"},  // a status outside 2xx is an answer, not an error
      {"POST", "x", 500, std::string(1 << 20, 'r')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status));
    Server server([&](const Server::Request&) { return Server::Reply{c.status, c.reply}; });
    HttpRequest request{.method = c.method,
                        .url = server.url("/rest/v1/remote_devices?device_id=eq.abc&select=%2A"),
                        .headers = {{"apikey", "anon-key"},
                                    {"Authorization", "Bearer token.with.dots"},
                                    {"Content-Type", "application/json"},
                                    {"Prefer", "return=minimal"}},
                        .body = c.body,
                        .timeout = 10s};
    const auto response = SendHttp(request);
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.reply);

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].target, "/rest/v1/remote_devices?device_id=eq.abc&select=%2A");
    for (const auto& [name, value] : request.headers) EXPECT_EQ(seen[0].header(name), value) << name;
    EXPECT_EQ(seen[0].body, c.body);
  }
}

TEST(HttpClient, RedirectIsTheAnswer) {
  // Following it would repeat the request, tokens included, somewhere else.
  Server server([](const Server::Request&) { return Server::Reply{302, "moved", {{"Location", "/elsewhere"}}}; });
  const auto response = SendHttp({.method = "PATCH", .url = server.url("/a"), .body = "{}", .timeout = 10s});
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(response->body, "moved");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, TransportFailuresNameTheRequest) {
  const auto refusedURL = "http://127.0.0.1:" + std::to_string(Server::UnusedPort()) + "/rest/v1/x";
  const auto refused = SendHttp({.method = "GET", .url = refusedURL, .timeout = 10s});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("GET \"" + refusedURL + "\": ")) << refused.error().text();

  const auto unsupported = SendHttp({.method = "GET", .url = "unknown://127.0.0.1/x", .timeout = 1s});
  ASSERT_FALSE(unsupported);
  EXPECT_TRUE(unsupported.error().text().starts_with("GET \"unknown://127.0.0.1/x\": ")) << unsupported.error().text();
}

TEST(HttpClient, OverallTimeOutBoundsTheWholeRequest) {
  // A server that accepts and never answers, and one that keeps the response alive with a byte now and then: a
  // per-phase time-out alone would wait for ever on the second.
  for (const auto behaviour : {Server::Behaviour::Silent, Server::Behaviour::Trickle}) {
    SCOPED_TRACE(behaviour == Server::Behaviour::Silent ? "silent" : "trickle");
    Server server([](const Server::Request&) { return Server::Reply{}; }, behaviour);
    const auto url = server.url("/slow");
    const auto started = std::chrono::steady_clock::now();
    const auto response = SendHttp({.method = "POST", .url = url, .body = "{}", .timeout = 600ms});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(response) << "status " << response->status;
    EXPECT_TRUE(response.error().text().starts_with("POST \"" + url + "\": ")) << response.error().text();
    EXPECT_GE(took, 550ms);
    EXPECT_LT(took, 5s);  // the bound is what is tested; the margin only absorbs a slow machine
  }
}

}  // namespace
}  // namespace dravonik::platform

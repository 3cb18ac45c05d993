// The real transport (curl on Linux, WinHTTP on Windows) against a real server on 127.0.0.1.

#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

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

// What a download receiver heard.
struct Heard {
  long status = -1;
  std::int64_t length = -2;
  int responses = 0;
  std::string body;
  int pieces = 0;

  HttpDownloadReceiver receiver(size_t stopAfter = SIZE_MAX) {
    return {.onResponse =
                [this](long s, std::int64_t l) {
                  status = s;
                  length = l;
                  responses++;
                  return HttpFlow::Continue;
                },
            .onBody =
                [this, stopAfter](std::string_view piece) {
                  EXPECT_EQ(responses, 1);
                  body.append(piece);
                  pieces++;
                  return body.size() >= stopAfter ? HttpFlow::Stop : HttpFlow::Continue;
                }};
  }
};

TEST(HttpDownload, BodyComesInPiecesAfterTheAnswer) {
  const std::string large(3 << 20, 'd');
  struct Case {
    int status;
    std::string body;
  };
  for (const Case& c : {Case{200, large}, Case{404, "Not Found"}, Case{200, ""}}) {
    SCOPED_TRACE(c.status);
    Server server([&](const Server::Request&) { return Server::Reply{c.status, c.body}; });
    Heard heard;
    const auto outcome = DownloadHttp({.url = server.url("/file.bz2")}, heard.receiver());
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(outcome->status, c.status);
    EXPECT_FALSE(outcome->stopped);
    EXPECT_EQ(heard.responses, 1);
    EXPECT_EQ(heard.status, c.status);
    EXPECT_EQ(heard.length, static_cast<std::int64_t>(c.body.size()));
    EXPECT_EQ(heard.body, c.body);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].method, "GET");
    EXPECT_EQ(server.requests()[0].target, "/file.bz2");
  }
}

TEST(HttpDownload, FollowsRedirects) {
  const std::string large(3 << 20, 'r');
  Server server([&](const Server::Request& request) {
    if (request.target == "/release") return Server::Reply{302, "moved", {{"Location", "/asset"}}};
    return Server::Reply{200, large};
  });
  Heard heard;
  const auto outcome = DownloadHttp({.url = server.url("/release")}, heard.receiver());
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(outcome->status, 200);
  EXPECT_EQ(heard.responses, 1);
  EXPECT_EQ(heard.body, large);  // the redirect's own body is not part of it
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(HttpDownload, ASlowBodyGoesOnWhileBytesComeUntilTheReceiverStops) {
  // A byte every 50 ms: the transfer outlasts both limits together and is not cut, as long as bytes keep coming.
  Server server([](const Server::Request&) { return Server::Reply{}; }, Server::Behaviour::Trickle);
  Heard heard;
  const auto started = std::chrono::steady_clock::now();
  const auto outcome =
      DownloadHttp({.url = server.url("/slow"), .connectTimeout = 1s, .idleTimeout = 1s}, heard.receiver(50));
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_TRUE(outcome->stopped);
  EXPECT_EQ(heard.length, 1000000);
  EXPECT_EQ(heard.body, std::string(50, 'x'));
  EXPECT_GT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(HttpDownload, WaitsAreBoundedForASilentServer) {
  // curl's idle limit runs from the connection on; under Wine, WinHTTP reports the request sent only with the answer,
  // so there the first wait's bound (connecting and sending, then the idle limit) is what ends it.
  Server server([](const Server::Request&) { return Server::Reply{}; }, Server::Behaviour::Silent);
  const auto url = server.url("/file.bz2");
  Heard heard;
  const auto started = std::chrono::steady_clock::now();
  const auto outcome = DownloadHttp({.url = url, .connectTimeout = 1s, .idleTimeout = 1s}, heard.receiver());
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(outcome) << "status " << outcome->status;
  EXPECT_TRUE(outcome.error().text().starts_with("GET \"" + url + "\": ")) << outcome.error().text();
  EXPECT_EQ(heard.responses, 0);
  EXPECT_LT(took, 7s) << outcome.error().text();  // well before the server gives up by itself (8 s)
}

}  // namespace
}  // namespace dravonik::platform

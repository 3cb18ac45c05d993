/*
 * Fixes the exact text the request code produces: query strings, URLs, headers and JSON bodies.
 * The encoder is tested alone, then a client whose transport is a lambda that records the request
 * and answers at once. The last test uses the default transport and a connection that is expected
 * to fail.
 */
#include "backend/request.h"

#include <gtest/gtest.h>

namespace dravonik::backend {
namespace {

TEST(Query, FormEncodedWithSortedKeys) {
  // The keys are given out of order and come back sorted; "*" is outside the unescaped set and
  // becomes %2A, while "." and "-" stay.
  EXPECT_EQ(EncodeQuery({{"select", "*"}, {"device_id", "eq.abc-1"}, {"order", "created_at.desc"}, {"limit", "1"}}),
            "device_id=eq.abc-1&limit=1&order=created_at.desc&select=%2A");
  EXPECT_EQ(EncodeQuery({{"status", "in.(pending,answered)"}, {"b", "x y/z:~"}}),
            "b=x+y%2Fz%3A~&status=in.%28pending%2Canswered%29");
  // One letter, but two bytes in UTF-8, so two escapes result.
  EXPECT_EQ(QueryEscape("æ"), "%C3%A6");
}

TEST(Client, BuildsHeadersAndBody) {
  platform::HttpRequest seen;
  Client client("http://127.0.0.1:9", "anon", [&](const platform::HttpRequest& http) -> Result<platform::HttpResponse> {
    // The request is copied, because the reference handed to the transport points to a local of
    // Send.
    seen = http;
    return platform::HttpResponse{201, "[]"};
  });
  Request request;
  request.method = "POST";
  request.path = "/rest/v1/remote_devices";
  request.query = {{"on_conflict", "device_id"}};
  request.bearer = "user-token";
  // The members go in as z, a and come out as a, z, so the expected body below depends on sorted
  // keys as well as on escaped angle brackets.
  request.body = Json{{"z", 1}, {"a", "<b>"}};
  request.prefer = "resolution=merge-duplicates";
  request.timeout = std::chrono::seconds(15);
  const auto response = client.Send(request);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(seen.url, "http://127.0.0.1:9/rest/v1/remote_devices?on_conflict=device_id");
  EXPECT_EQ(seen.body, R"({"a":"\u003cb\u003e","z":1})");
  EXPECT_EQ(seen.timeout, std::chrono::seconds(15));
  // The comparison includes the order of the headers, so moving a line in Build that adds one
  // breaks this test.
  const decltype(seen.headers) expected = {{"apikey", "anon"},
                                           {"Authorization", "Bearer user-token"},
                                           {"Content-Type", "application/json"},
                                           {"Prefer", "resolution=merge-duplicates"}};
  EXPECT_EQ(seen.headers, expected);

  // A path with its own query string, no token, no body.
  const auto built = client.Build({.method = "GET", .path = "/auth/v1/token?grant_type=password", .query = {{"a", "1"}}});
  ASSERT_TRUE(built);
  EXPECT_EQ(built->url, "http://127.0.0.1:9/auth/v1/token?grant_type=password&a=1");
  // Only "apikey" remains, since an empty token, a missing body and an empty prefer each leave
  // their header out.
  EXPECT_EQ(built->headers.size(), 1u);
}

TEST(Client, TransportFailureIsAnError) {
  // Nothing listens on port 9 of loopback.
  Client client("http://127.0.0.1:9", "anon");
  // The time-out caps how long the test can hang if the connection is not refused at once.
  const auto response = client.Send({.method = "GET", .path = "/rest/v1/x", .timeout = std::chrono::seconds(3)});
  ASSERT_FALSE(response);
  EXPECT_NE(response.error().text().find("http://127.0.0.1:9/rest/v1/x"), std::string::npos) << response.error().text();
}

}  // namespace
}  // namespace dravonik::backend

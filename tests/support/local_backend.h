#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <random>
#include <string>

#include "backend/request.h"
#include "base/json.h"
#include "platform/process.h"

namespace dravonik {

// The local backend that the test run started (a ctest fixture writes its settings to the file named by
// DRAVONIK_TEST_BACKEND), with the administrator's calls the tests need.
struct LocalBackend {
  std::string url, anonKey, serviceKey, demoEmail, demoPassword;

  static std::optional<LocalBackend> FromEnvironment() {
    const std::string file = platform::GetEnv("DRAVONIK_TEST_BACKEND");
    if (file.empty()) return std::nullopt;
    std::ifstream in(file);
    LocalBackend backend;
    for (std::string line; std::getline(in, line);) {
      const auto equals = line.find('=');
      if (equals == std::string::npos) continue;
      const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
      if (key == "SUPABASE_URL") backend.url = value;
      if (key == "SUPABASE_ANON_KEY") backend.anonKey = value;
      if (key == "SUPABASE_SERVICE_KEY") backend.serviceKey = value;
      if (key == "DEMO_EMAIL") backend.demoEmail = value;
      if (key == "DEMO_PASSWORD") backend.demoPassword = value;
    }
    if (backend.url.empty()) return std::nullopt;
    return backend;
  }

  backend::Client admin() const { return backend::Client(url, serviceKey); }

  // A new account; approved when asked. Returns its user identifier.
  std::string CreateUser(const std::string& email, const std::string& password, bool approved) const {
    auto response =
        backend::Client(url, anonKey)
            .Send(
                {.method = "POST", .path = "/auth/v1/signup", .body = Json{{"email", email}, {"password", password}}});
    if (!response || response->status != 200) return "";
    const std::string id = Json::parse(response->body)["user"]["id"].get<std::string>();
    if (approved) SetApproved(id, true);
    return id;
  }

  void SetApproved(const std::string& userID, bool approved) const {
    (void)admin().Send({.method = "PATCH",
                        .path = "/rest/v1/user_approvals",
                        .query = {{"user_id", "eq." + userID}},
                        .bearer = serviceKey,
                        .body = Json{{"approved", approved}}});
  }

  // Rows of a table as the administrator sees them.
  Json Rows(const std::string& table, backend::Query filter) const {
    auto response =
        admin().Send({.method = "GET", .path = "/rest/v1/" + table, .query = std::move(filter), .bearer = serviceKey});
    if (!response || response->status != 200) return Json::array();
    return Json::parse(response->body);
  }

  // The device's row, or null when there is none.
  Json DeviceRow(const std::string& deviceID) const {
    const Json rows = Rows("remote_devices", {{"device_id", "eq." + deviceID}});
    return rows.empty() ? Json() : rows[0];
  }

  static std::string UniqueEmail(const std::string& prefix) {
    std::random_device random;
    return prefix + "-" + std::to_string(random()) + "@example.com";
  }
};

// Tests against the backend of the run; they fail at once when its fixture did not start it.
class BackendTest : public testing::Test {
 protected:
  void SetUp() override {
    auto found = LocalBackend::FromEnvironment();
    ASSERT_TRUE(found) << "the local backend fixture did not run";
    backend = *found;
  }

  LocalBackend backend;
};

}  // namespace dravonik

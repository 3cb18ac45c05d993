// Registration and presence against the real local backend.
#include "device/device.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "auth/credentials.h"
#include "device/id.h"
#include "platform/system_info.h"
#include "tests/support/local_backend.h"
#include "tests/support/signed_in.h"

namespace dravonik::device {
namespace {

// Gives each test a backend, a test machine with its own device identifier, and a configuration
// pointing at that backend. Tests change the configuration before calling New, because the device
// keeps its own copy.
class Registration : public BackendTest {
 protected:
  void SetUp() override {
    // The base set-up comes first, since the next line reads the backend's URL and key.
    BackendTest::SetUp();
    config = {backend.url, backend.anonKey, "named-by-env", "", "", 1};
  }
  // Fetches the row anew on each call, so a check sees what the backend stores now and not an
  // earlier answer.
  Json row() const { return backend.DeviceRow(machine.deviceID); }

  TestMachine machine;
  config::Config config;
};

TEST_F(Registration, RegistersHeartbeatsAndGoesOffline) {
  const std::string owner = machine.SignInNewUser(backend, "owner");
  ASSERT_FALSE(owner.empty());
  auto created = New(config);
  ASSERT_TRUE(created) << created.error().text();
  Device& device = **created;
  EXPECT_EQ(device.ID, machine.deviceID);
  EXPECT_EQ(device.Name, "named-by-env");  // until registration names it after the computer

  testing::internal::CaptureStdout();
  ASSERT_TRUE(device.Register());
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("✅ Device registered successfully\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("   Device ID: " + machine.deviceID + "\n"), std::string::npos) << printed;
  // Registration overwrote the configured name with the one the backend returned.
  EXPECT_EQ(device.Name, GetDeviceName());
  EXPECT_EQ(device.userID(), owner);

  Json stored = row();
  EXPECT_EQ(stored["owner_id"], owner);
  EXPECT_EQ(stored["is_online"], true);
  EXPECT_EQ(stored["device_name"], GetDeviceName());
  EXPECT_EQ(stored["platform"], platform::OsDisplayName());
  EXPECT_EQ(stored["arch"], platform::Arch());

  // A restart of the same account re-registers the row.
  ASSERT_TRUE(device.Register());

  // Presence goes with the owner's token; the public key alone changes nothing.
  const auth::TokenProvider tokens(*auth::LoadCredentials(), nullptr);
  // Offline comes first so that the heartbeat after it has a visible change to make: false, then
  // true again.
  ASSERT_TRUE(device.SetOffline(tokens));
  EXPECT_EQ(row()["is_online"], false);
  ASSERT_TRUE(UpdateHeartbeat(backend.url, backend.anonKey, tokens.AccessToken(), device.ID));
  EXPECT_EQ(row()["is_online"], true);
  // An empty access token leaves only the public key, which the backend must refuse.
  const auto anonymous = UpdateHeartbeat(backend.url, backend.anonKey, "", device.ID);
  ASSERT_FALSE(anonymous);
  EXPECT_NE(anonymous.error().text().find("(status: 401)"), std::string::npos) << anonymous.error().text();
}

TEST_F(Registration, AnotherAccountCannotTakeTheDeviceOver) {
  const std::string first = machine.SignInNewUser(backend, "first");
  auto device = New(config);
  ASSERT_TRUE(device);
  ASSERT_TRUE((*device)->Register());

  // Signing in replaces the stored credentials, and Register loads them on each call, so the same
  // device object now acts for the second account.
  ASSERT_FALSE(machine.SignInNewUser(backend, "second").empty());
  const auto taken = (*device)->Register();
  ASSERT_FALSE(taken);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  // The first "failed to register device: " is added by Device::Register, the rest comes from
  // RegisterDevice.
  EXPECT_EQ(
      taken.error().text().rfind("failed to register device: failed to register device: registration failed: ", 0), 0u)
      << taken.error().text();
  EXPECT_NE(taken.error().text().find("(status: 403)"), std::string::npos) << taken.error().text();
  EXPECT_EQ(row()["owner_id"], first);
}

TEST_F(Registration, FailingHeartbeatsKeepGoing) {
  // The backend refuses a wrong key with 401; the presence task reports every failure and carries on.
  config.SupabaseAnonKey = "wrong-key";
  auto device = New(config);
  ASSERT_TRUE(device);
  // Standard output goes to a file that the test reads while the task runs, until two heartbeats after the first
  // have failed (the period is 1 s).
  std::fflush(stdout);
  FILE* capture = std::tmpfile();
  // Keeps a second descriptor for the real standard output so that it can be put back at the end.
  const int saved = dup(fileno(stdout));
  dup2(fileno(capture), fileno(stdout));
  // Standard output and the capture stream share one file offset after dup2. The position
  // therefore gives the length of the text, and it must return to the end after reading, or the
  // next heartbeat line would overwrite earlier ones.
  const auto printedSoFar = [&] {
    std::fflush(stdout);
    std::string text(static_cast<size_t>(std::ftell(capture)), '\0');
    std::rewind(capture);
    text.resize(std::fread(text.data(), 1, text.size(), capture));
    std::fseek(capture, 0, SEEK_END);
    return text;
  };
  // The first heartbeat's message has a lowercase "heartbeat" and does not match, so this counts
  // only failures from the periodic task.
  const auto failures = [&] {
    const std::string text = printedSoFar();
    size_t count = 0;
    for (size_t at = 0; (at = text.find("⚠️  Heartbeat failed: ", at)) != std::string::npos; ++at) ++count;
    return count;
  };
  const auth::TokenProvider tokens(auth::Credentials{}, nullptr);
  (*device)->StartPresence(tokens);
  // Gives up after 600 waits of 50 ms, about 30 s, though two beats at a 1 s period should need
  // only about 2 s.
  for (int i = 0; i < 600 && failures() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  (*device)->StopPresence();
  const std::string printed = printedSoFar();
  // Text still buffered must reach the capture file before the descriptor is switched back, or it
  // would appear on the real output.
  std::fflush(stdout);
  dup2(saved, fileno(stdout));
  close(saved);
  std::fclose(capture);
  EXPECT_NE(printed.find("⚠️  Initial heartbeat failed: heartbeat failed: "), std::string::npos) << printed;
  // One failure directly followed by another shows that the task went on after an error.
  EXPECT_NE(printed.find("(status: 401)\n⚠️  Heartbeat failed: heartbeat failed: "), std::string::npos) << printed;
  EXPECT_GE(std::count(printed.begin(), printed.end(), '\n'), 3) << printed;

  // Going offline counts whatever the backend answers.
  testing::internal::CaptureStdout();
  EXPECT_TRUE((*device)->SetOffline(tokens));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "📴 Setting device offline...\n✅ Device marked as offline\n");
}

TEST_F(Registration, TransportFailures) {
  config.SupabaseURL = "http://127.0.0.1:9";
  const auto heartbeat = UpdateHeartbeat(config.SupabaseURL, config.SupabaseAnonKey, "token", "device_x");
  ASSERT_FALSE(heartbeat);
  EXPECT_EQ(heartbeat.error().text().rfind("failed to send request: ", 0), 0u);
  // Sign-in uses the working backend, not the changed URL. Without stored credentials Register
  // would stop at "not logged in" and never send a request.
  ASSERT_FALSE(machine.SignInNewUser(backend, "offline").empty());
  auto device = New(config);
  ASSERT_TRUE(device);
  const auto registered = (*device)->Register();
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().text().rfind(
                "failed to register device: failed to register device: failed to register device: ", 0),
            0u)
      << registered.error().text();
}

}  // namespace
}  // namespace dravonik::device

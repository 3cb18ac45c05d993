#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "auth/auth.h"
#include "base/format.h"
#include "platform/process.h"
#include "tests/support/environment.h"
#include "tests/support/local_backend.h"
#include "tests/support/temp_dir.h"

namespace dravonik {

// A machine of its own for one test: per-user and machine-wide folders in a temporary folder, a fresh stored device
// identifier, and the helpers to sign an account in against the local backend.
class TestMachine {
 public:
  TestMachine() : deviceID(freshDeviceID()) {
    const std::filesystem::path folder = std::filesystem::path(machine) / "Dravonik";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "device.id", std::ios::binary) << deviceID;
  }

  // A new approved account, signed in on this machine. Returns its user identifier ("" on failure).
  std::string SignInNewUser(const LocalBackend& backend, const std::string& prefix) const {
    const std::string email = LocalBackend::UniqueEmail(prefix);
    const std::string id = backend.CreateUser(email, "machine-pass-1", true);
    const auto result = auth::Login(backend.url, backend.anonKey, email, "machine-pass-1");
    return result && result->Success ? id : "";
  }

  TempDir root;
  std::string user = platform::JoinPath(root.path(), "user");
  std::string machine = platform::JoinPath(root.path(), "machine");
  ScopedEnv appData{"APPDATA", user};
  ScopedEnv programData{"ProgramData", machine};
  const std::string deviceID;

 private:
  static std::string freshDeviceID() {
    std::random_device random;
    return fmt::format("device_{:08x}{:08x}{:08x}{:08x}", random(), random(), random(), random());
  }
};

}  // namespace dravonik

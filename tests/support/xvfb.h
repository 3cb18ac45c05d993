#pragma once

// X servers for the Linux screen tests: the one the test run shares (started by the ctest fixture through
// scripts/xvfb-env) and private ones that a test starts for itself.
#ifndef _WIN32

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/environment.h"

extern char** environ;

namespace dravonik {

// The display of the test run's X server: the fixture's Xvfb (its state folder is in DRAVONIK_TEST_XVFB), else
// $DISPLAY; empty when there is neither.
inline std::string TestDisplay() {
  if (const char* state = std::getenv("DRAVONIK_TEST_XVFB"); state != nullptr && *state != '\0') {
    std::ifstream file(std::string(state) + "/display");
    std::string number;
    if (!(file >> number)) throw std::runtime_error(std::string("no Xvfb display recorded in ") + state);
    return ":" + number;
  }
  const char* display = std::getenv("DISPLAY");
  return display != nullptr ? display : "";
}

// A private Xvfb for one test, e.g. Xvfb("1024x768x24"); it ends with the object.
class Xvfb {
 public:
  explicit Xvfb(const std::string& screen) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);  // -displayfd 3
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
      close(fds[0]);
      throw std::runtime_error("cannot start Xvfb");
    }
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) {
      Stop();
      throw std::runtime_error("Xvfb did not start");
    }
    display_ = ":" + number;
  }
  ~Xvfb() { Stop(); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& Display() const { return display_; }

  // Ends the server now (its clients see the connection break).
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
  std::string display_;
};

// A test on the test run's X server, with DISPLAY pointing at it; skipped when there is none.
class TestDisplayTest : public testing::Test {
 protected:
  void SetUp() override {
    display_ = TestDisplay();
    if (display_.empty()) GTEST_SKIP() << "no X display (run through ctest, or set DISPLAY)";
    env_.emplace("DISPLAY", display_);
  }

  std::string display_;
  std::optional<ScopedEnv> env_;
};

}  // namespace dravonik

#endif

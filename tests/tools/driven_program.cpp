/*
 * Carries the line-by-line JSON exchange between a test and the program it drives. Drive handles
 * one command at a time, so its answers keep the order of the commands; blank lines get none.
 */
#include "driven_program.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

namespace dravonik::test {
namespace {

std::mutex outputLock;

}  // namespace

void Answer(const nlohmann::json& message) {
  // Keeps lines from different threads whole. The flush below matters because a piped stdout is
  // buffered and the reader would wait.
  const std::lock_guard lock(outputLock);
  const std::string line = message.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void Drive(const std::function<nlohmann::json(const nlohmann::json&)>& run) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    nlohmann::json command;
    try {
      command = nlohmann::json::parse(line);
    } catch (const nlohmann::json::exception& error) {
      Answer({{"error", std::string("bad command: ") + error.what()}});
      continue;
    }
    Answer(run(command));
  }
}

nlohmann::json WaitForAnswer(const std::function<nlohmann::json()>& query, double timeoutSeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  while (true) {
    nlohmann::json answer = query();
    // Checked after the query, so even a timeout of zero asks once.
    if (!answer.contains("error") || std::chrono::steady_clock::now() >= deadline) return answer;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace dravonik::test

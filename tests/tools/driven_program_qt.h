#pragma once

#include <functional>
#include <nlohmann/json.hpp>

// The Qt side of the driven programs: looks at widgets happen on the GUI thread as queued calls.
namespace dravonik::test {

// Runs `query` on the GUI thread and returns its answer, or an error when the GUI thread does not take it in time.
nlohmann::json OnGuiThread(std::function<nlohmann::json()> query);

// Asks `query` on the GUI thread until its answer holds no "error" or the time is up; the last answer.
nlohmann::json WaitOnGuiThread(const std::function<nlohmann::json()>& query, double timeoutSeconds);

// Queues `action` on the GUI thread without waiting for it.
void PostToGuiThread(std::function<void()> action);

}  // namespace dravonik::test

#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <utility>

namespace dravonik {

// Runs `work` on a thread of its own and answers whether it finished within `limit`, so that a test asserting on the
// answer fails when the work hangs rather than hanging the run. A thread that did not finish is left running
// (detached) and ends with the process: `work` must own everything it touches.
inline bool FinishesWithin(std::chrono::milliseconds limit, std::function<void()> work) {
  std::packaged_task<void()> task(std::move(work));
  std::future<void> done = task.get_future();
  std::thread worker(std::move(task));
  if (done.wait_for(limit) != std::future_status::ready) {
    worker.detach();
    return false;
  }
  worker.join();
  return true;
}

}  // namespace dravonik

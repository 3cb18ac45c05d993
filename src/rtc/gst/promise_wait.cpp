#include "rtc/gst/promise_wait.h"

#include <chrono>
#include <condition_variable>
#include <string>

#include "rtc/gst/hook.h"

namespace dravonik::rtc::gst {

struct PromiseWaits::Wait {
  std::mutex mutex;
  std::condition_variable done;
  bool replied = false;
  bool aborted = false;
};

namespace {

constexpr auto kPromiseTimeout = std::chrono::seconds(10);

void OnPromiseChanged(GstPromise*, gpointer data) {
  HandOff();
  auto& wait = **static_cast<std::shared_ptr<PromiseWaits::Wait>*>(data);
  // Notified under the lock: once the waiter sees the reply it may release the last reference to `wait`.
  std::lock_guard lock(wait.mutex);
  wait.replied = true;
  wait.done.notify_all();
}

void FreeWait(gpointer data) { delete static_cast<std::shared_ptr<PromiseWaits::Wait>*>(data); }

}  // namespace

Result<GstStructure*> PromiseWaits::Await(const char* what, const std::function<void(GstPromise*)>& start) {
  auto wait = std::make_shared<Wait>();
  {
    std::lock_guard lock(mutex_);
    if (aborted_) return Failf("{}: connection is closed", what);
    std::erase_if(waits_, [](const std::shared_ptr<Wait>& old) {
      std::lock_guard waitLock(old->mutex);
      return old->replied || old->aborted;
    });
    waits_.push_back(wait);
  }
  GstPromise* promise = gst_promise_new_with_change_func(OnPromiseChanged, new std::shared_ptr<Wait>(wait), FreeWait);
  HandOff();
  start(promise);
  bool replied = false;
  {
    std::unique_lock lock(wait->mutex);
    wait->done.wait_for(lock, kPromiseTimeout, [&] { return wait->replied || wait->aborted; });
    replied = wait->replied;
  }
  if (!replied) {
    gst_promise_interrupt(promise);
    gst_promise_unref(promise);
    bool aborted = false;
    {
      std::lock_guard lock(mutex_);
      aborted = aborted_;
    }
    return Failf("{}: {}", what, aborted ? "connection is closed" : "no answer");
  }
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
    gst_promise_unref(promise);
    return Failf("{}: interrupted", what);
  }
  const GstStructure* reply = gst_promise_get_reply(promise);
  GstStructure* copy = reply ? gst_structure_copy(reply) : gst_structure_new_empty("reply");
  gst_promise_unref(promise);
  if (gst_structure_has_field(copy, "error")) {
    GError* error = nullptr;
    gst_structure_get(copy, "error", G_TYPE_ERROR, &error, nullptr);
    const std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    gst_structure_free(copy);
    return Failf("{}: {}", what, text);
  }
  return copy;
}

void PromiseWaits::Abort() {
  std::vector<std::shared_ptr<Wait>> waits;
  {
    std::lock_guard lock(mutex_);
    aborted_ = true;
    waits.swap(waits_);
  }
  for (const auto& wait : waits) {
    std::lock_guard lock(wait->mutex);
    wait->aborted = true;
    wait->done.notify_all();
  }
}

}  // namespace dravonik::rtc::gst

#pragma once

// How GStreamer's threads reach a connection: every signal, probe and bus handler gets data that leads to the
// connection only while it lives.
#include <glib-object.h>

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "base/shared_mutex.h"

namespace dravonik::rtc::gst {

class Core;

// What a GStreamer callback holds: the connection while it lives. Tear-down clears `core` under the exclusive lock,
// so a callback either runs to its end before that or finds nothing. Every signal, probe and bus handler gets a
// HookData of its own, freed by GStreamer when the handler goes away.
struct Hook {
  SharedMutex mutex;
  Core* core = nullptr;
};

struct HookData {
  std::shared_ptr<Hook> hook;
  void* target;  // the object the handler is about (connection, channel or track); lives as long as `core`
};

// GLib hands our pointers to its threads through synchronisation that ThreadSanitizer cannot see (futexes inside
// uninstrumented code). Under ThreadSanitizer both sides of such a hand-off pass this mutex, which shows the order
// the hand-off already guarantees; in other builds it is nothing.
inline void HandOff() {
#if defined(__SANITIZE_THREAD__)
  static std::mutex mutex;
  std::lock_guard lock(mutex);
#endif
}

inline void FreeHookData(gpointer data, GClosure*) { delete static_cast<HookData*>(data); }
inline void FreeHookDataNotify(gpointer data) { delete static_cast<HookData*>(data); }

// Runs `f(core, target)` when the connection is still there.
template <typename Target, typename F>
void WithHook(gpointer data, F&& f) {
  HandOff();
  auto* hookData = static_cast<HookData*>(data);
  std::shared_lock lock(hookData->hook->mutex);
  if (hookData->hook->core == nullptr) return;
  f(*hookData->hook->core, *static_cast<Target*>(hookData->target));
}

}  // namespace dravonik::rtc::gst

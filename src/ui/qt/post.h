#pragma once

#include <QMetaObject>
#include <QObject>
#include <mutex>
#include <utility>

namespace dravonik::ui::qt {

#if defined(__SANITIZE_THREAD__)
inline std::mutex& handOffMutex() {
  static std::mutex mutex;
  return mutex;
}
#endif

// Runs `f` later on the thread of `context` (a queued call), from any thread. Qt's event queue orders the post before
// the call through code that ThreadSanitizer does not see: under it, the post and the call pass one mutex, which shows
// that order; in other builds this is the queued call alone.
template <typename F>
void PostTo(QObject* context, F&& f) {
#if defined(__SANITIZE_THREAD__)
  std::lock_guard lock(handOffMutex());
  QMetaObject::invokeMethod(
      context,
      [f = std::forward<F>(f)]() mutable {
        { std::lock_guard received(handOffMutex()); }
        f();
      },
      Qt::QueuedConnection);
#else
  QMetaObject::invokeMethod(context, std::forward<F>(f), Qt::QueuedConnection);
#endif
}

}  // namespace dravonik::ui::qt

/*
 * Turns SIGINT and SIGTERM into semaphore posts that a waiting thread consumes, so
 * CatchStopRequests has to run before WaitForStopRequest.
 */
#include <semaphore.h>
#include <signal.h>

#include <cerrno>

#include "platform/stop_request.h"

namespace dravonik::platform {
namespace {

sem_t stopRequested;

// Async-signal-safe: only posts the semaphore.
void onStopSignal(int) { sem_post(&stopRequested); }

}  // namespace

void CatchStopRequests() {
  // The semaphore must exist before the handlers are installed, since a signal may arrive at once.
  sem_init(&stopRequested, 0, 0);
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void WaitForStopRequest() {
  while (sem_wait(&stopRequested) != 0 && errno == EINTR) {
  }
}

}  // namespace dravonik::platform

#include <windows.h>

#include "platform/stop_request.h"

namespace dravonik::platform {
namespace {

HANDLE stopRequested = nullptr;

BOOL WINAPI onConsoleEvent(DWORD event) {
  SetEvent(stopRequested);
  // For these the system ends the process as soon as the handler returns: give the agent's stop sequence its time.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(10000);
  return TRUE;
}

}  // namespace

void CatchStopRequests() {
  stopRequested = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void WaitForStopRequest() { WaitForSingleObject(stopRequested, INFINITE); }

}  // namespace dravonik::platform

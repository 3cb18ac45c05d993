#pragma once

// The user asking the process to stop: Ctrl+C and SIGTERM on Linux; on Windows the console's Ctrl+C, Ctrl+Break and
// close events, and log-off and shut-down.
namespace dravonik::platform {

// From now on such a request no longer ends the process at once: it is kept for WaitForStopRequest. Call it once,
// before the work that has to be stopped cleanly starts.
void CatchStopRequests();

// Blocks until a stop request arrives (one that came since CatchStopRequests counts).
void WaitForStopRequest();

}  // namespace dravonik::platform

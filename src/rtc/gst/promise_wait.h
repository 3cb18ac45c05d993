#pragma once

#include <gst/gst.h>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"

namespace dravonik::rtc::gst {

// The promises that a connection's callers wait for (webrtcbin answers its actions through GstPromise). Closing the
// connection ends every wait early and refuses new ones.
class PromiseWaits {
 public:
  // Makes a promise, hands it to `start` and waits for its reply (10 s at most). The reply is a copy for the caller to
  // free; a reply that carries an error is that error, as "what: error".
  Result<GstStructure*> Await(const char* what, const std::function<void(GstPromise*)>& start);
  // Ends the waits in progress ("what: connection is closed" unless their reply came first) and every later one.
  void Abort();

  struct Wait;  // one promise being waited for

 private:
  std::mutex mutex_;
  bool aborted_ = false;
  std::vector<std::shared_ptr<Wait>> waits_;
};

}  // namespace dravonik::rtc::gst

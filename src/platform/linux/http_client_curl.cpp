/*
 * Sends HTTP requests through libcurl, one fresh handle per call, blocking until the transfer
 * ends. SendHttp gathers the whole answer in memory, while DownloadHttp passes it piece by piece
 * to a receiver that can stop it. Both start from newHandle for the shared settings. An HTTP error
 * status such as 404 is a normal result with its status; only a failed transfer is an error.
 */
#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "platform/http_client.h"

namespace dravonik::platform {
namespace {

// Global setup has to happen before the first handle is made, and call_once keeps threads that
// arrive together from running it twice.
void ensureGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t collectBody(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// A handle with the settings every request shares.
Result<Easy> newHandle(const std::string& url) {
  ensureGlobalInit();
  Easy curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Fail("curl_easy_init failed");
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // Keeps curl from using signals for timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");  // never a proxy from the environment: requests go straight out
  return curl;
}

// A download in progress: the receiver hears of the answer once, before the first piece of its body (or at the end
// when it has none); the bodies of redirects that curl follows never reach it.
struct Download {
  CURL* handle;
  // Only a reference, so the receiver must live until the transfer has ended.
  const HttpDownloadReceiver& receiver;
  long status = 0;
  bool announced = false;
  // Tells an end the receiver asked for from a real failure, as curl reports both as errors.
  bool stopped = false;

  bool announce() {
    // Later calls don't bother the receiver again; they only repeat whether to go on.
    if (announced) return !stopped;
    announced = true;
    // Stays -1 when the server gives no length.
    curl_off_t length = -1;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    stopped = receiver.onResponse(status, static_cast<std::int64_t>(length)) == HttpFlow::Stop;
    return !stopped;
  }
};

size_t receivePiece(char* data, size_t size, size_t count, void* target) {
  auto& download = *static_cast<Download*>(target);
  if (!download.announce()) return 0;  // anything but the piece's size ends the transfer
  if (download.receiver.onBody(std::string_view(data, size * count)) == HttpFlow::Stop) {
    download.stopped = true;
    return 0;
  }
  return size * count;
}

}  // namespace

Result<HttpDownloadOutcome> DownloadHttp(const HttpDownloadRequest& request, const HttpDownloadReceiver& receiver) {
  auto curl = newHandle(request.url);
  if (!curl) return std::unexpected(curl.error());
  CURL* handle = curl->get();
  // curl keeps a raw pointer to this object, so it must stay in place until curl_easy_perform
  // returns.
  Download download{handle, receiver};
  curl_slist* rawHeaders = nullptr;
  for (const auto& [name, value] : request.headers)
    rawHeaders = curl_slist_append(rawHeaders, (name + ": " + value).c_str());
  // curl doesn't copy the list, so it has to outlive the transfer; this owner also frees it on
  // early returns.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(rawHeaders, curl_slist_free_all);
  if (headers) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  // Without a total timeout a long download may run as long as data keeps coming; the idle limit
  // below still ends a stalled one.
  if (request.timeout) curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeout.count()));
  // Idle: less than a byte a second for that many seconds ends it.
  const auto idleSeconds = std::chrono::ceil<std::chrono::seconds>(request.idleTimeout).count();
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Rounded up to whole seconds, so 1500 ms gives 2. At least 1, because 0 would turn the idle
  // check off.
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<long long>(idleSeconds, 1)));
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, receivePiece);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &download);

  const CURLcode code = curl_easy_perform(handle);
  // After a stop curl reports a write error, since receivePiece returned 0; that is the receiver's
  // choice and goes out as an outcome.
  if (!download.stopped && code != CURLE_OK) return Failf("GET \"{}\": {}", request.url, curl_easy_strerror(code));
  // Must come before the outcome is built, because it fills in status and may still set stopped.
  // If the answer was already announced it does nothing.
  download.announce();  // an answer without a body
  return HttpDownloadOutcome{download.status, download.stopped};
}

// Redirects are not followed here, so a 302 comes back to the caller as the response.
Result<HttpResponse> SendHttp(const HttpRequest& request) {
  auto curl = newHandle(request.url);
  if (!curl) return std::unexpected(curl.error());

  curl_slist* rawHeaders = nullptr;
  for (const auto& [name, value] : request.headers)
    rawHeaders = curl_slist_append(rawHeaders, (name + ": " + value).c_str());
  rawHeaders = curl_slist_append(rawHeaders, "Expect:");  // no 100-continue round trip on larger bodies
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(rawHeaders, curl_slist_free_all);

  HttpResponse response;
  CURL* handle = curl->get();
  // Changes only the method word on the request line; whether a body is sent is decided by the GET
  // or POST options below.
  curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &response.body);
  if (request.method == "GET") {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else {
    // curl reads the body straight from the request without copying it, so it must stay unchanged
    // until the transfer ends. The size is given separately, so zero bytes inside the body are
    // sent too.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  const CURLcode code = curl_easy_perform(handle);
  if (code != CURLE_OK) return Failf("{} \"{}\": {}", request.method, request.url, curl_easy_strerror(code));
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace dravonik::platform

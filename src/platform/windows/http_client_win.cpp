// The HTTP transport over WinHTTP.
//
// The request runs in WinHTTP's asynchronous mode: this thread starts each step (send, receive the headers, read a
// piece of the body) and waits for its completion until the request's overall deadline. WinHttpSetTimeouts limits
// each phase only, so a server that trickles its answer could keep a synchronous request alive for ever; here the
// wait ends at the deadline whatever the server does, and closing the request handle cancels the step in flight.
// A download has no overall deadline unless it asks for one: each wait has its own limit, so a slow transfer goes on
// while bytes come.
//
// No proxy is ever looked up (WINHTTP_ACCESS_TYPE_NO_PROXY): automatic proxy discovery would send WPAD queries to the
// network and a proxy could see the backend's tokens. Redirects, cookies and automatic authentication are off, so
// the caller gets exactly the server's answer to exactly the request it built, as with the curl transport.

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cwchar>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http_client.h"
#include "platform/windows/strings_win.h"

namespace dravonik::platform {
namespace {

using Clock = std::chrono::steady_clock;

struct HandleCloser {
  void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

struct EventCloser {
  void operator()(HANDLE event) const { CloseHandle(event); }
};

// What the caller and WinHTTP's callback share. The callback holds its own reference, dropped on the request
// handle's closing notification (the last one WinHTTP sends), so late completions after a time-out are harmless.
// The body to send and the read buffer live here for the same reason: WinHTTP may touch them until it lets go.
struct Exchange {
  std::unique_ptr<void, EventCloser> completed{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  std::mutex mutex;
  DWORD status = 0;  // WINHTTP_CALLBACK_STATUS_... of the last completion
  DWORD bytes = 0;   // bytes read or available, for a read or data-available completion
  DWORD error = 0;   // error code, for a request error
  std::string body;
  std::vector<char> buffer = std::vector<char>(64 * 1024);
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, void* information, DWORD length) {
  auto* owner = reinterpret_cast<std::shared_ptr<Exchange>*>(context);
  if (owner == nullptr) return;
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    delete owner;
    return;
  }
  Exchange& exchange = **owner;
  {
    std::lock_guard lock(exchange.mutex);
    exchange.status = status;
    if (status == WINHTTP_CALLBACK_STATUS_READ_COMPLETE) exchange.bytes = length;
    if (status == WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE) exchange.bytes = *static_cast<const DWORD*>(information);
    if (status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR)
      exchange.error = static_cast<const WINHTTP_ASYNC_RESULT*>(information)->dwError;
  }
  SetEvent(exchange.completed.get());
}

std::string winhttpErrorText(DWORD code) {
  static constexpr std::pair<DWORD, const char*> kTexts[] = {
      {ERROR_WINHTTP_TIMEOUT, "the operation timed out"},
      {ERROR_WINHTTP_INVALID_URL, "invalid URL"},
      {ERROR_WINHTTP_UNRECOGNIZED_SCHEME, "unsupported URL scheme"},
      {ERROR_WINHTTP_NAME_NOT_RESOLVED, "could not resolve the host name"},
      {ERROR_WINHTTP_OPERATION_CANCELLED, "the operation was cancelled"},
      {ERROR_WINHTTP_CANNOT_CONNECT, "could not connect to the server"},
      {ERROR_WINHTTP_CONNECTION_ERROR, "the connection was reset or closed"},
      {ERROR_WINHTTP_INVALID_SERVER_RESPONSE, "invalid response from the server"},
      {ERROR_WINHTTP_SECURE_FAILURE, "the TLS connection failed"},
      {ERROR_WINHTTP_SECURE_CHANNEL_ERROR, "TLS channel error"},
      {ERROR_WINHTTP_SECURE_INVALID_CA, "the server certificate is not trusted"},
      {ERROR_WINHTTP_SECURE_CERT_CN_INVALID, "the server certificate names another host"},
      {ERROR_WINHTTP_SECURE_CERT_DATE_INVALID, "the server certificate has expired or is not yet valid"},
  };
  for (const auto& [known, text] : kTexts) {
    if (known == code) return fmt::format("{} (WinHTTP error {})", text, code);
  }
  return SystemErrorText(code);
}

// One exchange with the server: what to send, how long each wait may take and where the answer goes.
struct Call {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool followRedirects = false;
  // With a deadline every wait ends there at the latest (the whole request's time-out); the phase limits below then
  // equal the whole time. Without one, the first wait (connecting and sending) may take connect + idle, every later
  // one idle.
  std::optional<Clock::time_point> deadline;
  std::chrono::milliseconds connect{0};
  std::chrono::milliseconds idle{0};
  std::function<HttpFlow(long status, std::int64_t length)> onResponse;
  std::function<HttpFlow(std::string_view piece)> onBody;
};

// The announced body length, -1 when there is none.
std::int64_t contentLength(HINTERNET request) {
  wchar_t text[32] = {};
  DWORD size = sizeof(text);
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, text, &size,
                           WINHTTP_NO_HEADER_INDEX))
    return -1;
  wchar_t* end = nullptr;
  const long long length = std::wcstoll(text, &end, 10);
  return end != text && *end == L'\0' && length >= 0 ? length : -1;
}

class Transfer {
 public:
  explicit Transfer(const Call& call) : call_(call) {}

  Result<HttpDownloadOutcome> Run() {
    const std::wstring url = Widen(call_.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = DWORD(-1);
    if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return fail(winhttpErrorText(GetLastError()));
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
      return fail("unsupported URL scheme");
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
    target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (target.empty()) target = L"/";

    Handle session(WinHttpOpen(L"DravonikAgent", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    if (!session) return fail(winhttpErrorText(GetLastError()));
    Handle connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
    if (!connection) return fail(winhttpErrorText(GetLastError()));
    // The request handle goes first on every path out (declared last); the session and connection follow it.
    Handle request(WinHttpOpenRequest(connection.get(), Widen(call_.method).c_str(), target.c_str(), nullptr,
                                      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                      parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
    if (!request) return fail(winhttpErrorText(GetLastError()));
    if (auto prepared = prepare(request.get()); !prepared) return fail(prepared.error().text());

    const DWORD length = static_cast<DWORD>(exchange_->body.size());
    if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            length == 0 ? WINHTTP_NO_REQUEST_DATA : exchange_->body.data(), length, length, context_))
      return fail(winhttpErrorText(GetLastError()));
    if (auto sent = await(WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE, call_.connect + call_.idle); !sent)
      return fail(sent.error().text());
    if (!WinHttpReceiveResponse(request.get(), nullptr)) return fail(winhttpErrorText(GetLastError()));
    if (auto headers = await(WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE, call_.idle); !headers)
      return fail(headers.error().text());

    HttpDownloadOutcome outcome;
    DWORD status = 0;
    DWORD size = sizeof(status);
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
      return fail(winhttpErrorText(GetLastError()));
    outcome.status = static_cast<long>(status);
    const std::int64_t announced = contentLength(request.get());
    if (call_.onResponse(outcome.status, announced) == HttpFlow::Stop) {
      outcome.stopped = true;
      return outcome;
    }

    // Ask what has arrived, then read just that: a read of more than has arrived may wait for the rest, and a
    // request handle closed at the deadline waits for a read in progress.
    std::int64_t received = 0;
    for (;;) {
      if (!WinHttpQueryDataAvailable(request.get(), nullptr)) return fail(winhttpErrorText(GetLastError()));
      auto available = await(WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE, call_.idle);
      if (!available) return fail(available.error().text());
      if (*available == 0) break;
      const DWORD wanted = std::min<DWORD>(*available, static_cast<DWORD>(exchange_->buffer.size()));
      if (!WinHttpReadData(request.get(), exchange_->buffer.data(), wanted, nullptr))
        return fail(winhttpErrorText(GetLastError()));
      auto read = await(WINHTTP_CALLBACK_STATUS_READ_COMPLETE, call_.idle);
      if (!read) return fail(read.error().text());
      if (*read == 0) break;
      received += *read;
      if (call_.onBody(std::string_view(exchange_->buffer.data(), *read)) == HttpFlow::Stop) {
        outcome.stopped = true;
        return outcome;
      }
    }
    if (announced >= 0 && received < announced)
      return fail(fmt::format("the body ended after {} of {} bytes", received, announced));
    return outcome;
  }

 private:
  std::unexpected<Error> fail(const std::string& cause) const {
    return Failf("{} \"{}\": {}", call_.method, call_.url, cause);
  }

  static int milliseconds(std::chrono::milliseconds limit) {
    return static_cast<int>(std::clamp<long long>(limit.count(), 1, INT_MAX));
  }

  // Options, headers and the callback of the request handle.
  Result<> prepare(HINTERNET request) {
    // No phase may outlast its wait below; the waits do the rest.
    const int connect = milliseconds(call_.connect);
    const int idle = milliseconds(call_.idle);
    if (!WinHttpSetTimeouts(request, connect, connect, idle, idle)) return Fail(winhttpErrorText(GetLastError()));
    DWORD disabled = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
    if (!call_.followRedirects) disabled |= WINHTTP_DISABLE_REDIRECTS;
    if (!WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof(disabled)))
      return Fail(winhttpErrorText(GetLastError()));

    std::wstring headers;
    for (const auto& [name, value] : call_.headers) headers += Widen(name) + L": " + Widen(value) + L"\r\n";
    if (!headers.empty() && !WinHttpAddRequestHeaders(request, headers.c_str(), DWORD(-1),
                                                      WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
      return Fail(winhttpErrorText(GetLastError()));

    if (!exchange_->completed) return Fail(SystemErrorText(GetLastError()));
    exchange_->body = call_.body;
    if (WinHttpSetStatusCallback(request, onStatus,
                                 WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK)
      return Fail(winhttpErrorText(GetLastError()));
    auto* reference = new std::shared_ptr<Exchange>(exchange_);
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(reference);
    if (!WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context))) {
      const DWORD error = GetLastError();
      delete reference;
      return Fail(winhttpErrorText(error));
    }
    context_ = context;
    return {};
  }

  // Waits for the completion of the step just started, at most `limit` and never past the deadline. The number of
  // bytes read or available.
  Result<DWORD> await(DWORD expected, std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    if (call_.deadline) {
      until = std::min(until, *call_.deadline);
      limit = call_.idle;  // equal to the whole request's time-out, which is what ran out
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    const DWORD wait = static_cast<DWORD>(std::clamp<long long>(left, 0, INFINITE - 1));
    const DWORD waited = WaitForSingleObject(exchange_->completed.get(), wait);
    if (waited == WAIT_TIMEOUT) return Failf("timed out after {} ms", limit.count());
    if (waited != WAIT_OBJECT_0) return Fail(SystemErrorText(GetLastError()));
    std::lock_guard lock(exchange_->mutex);
    if (exchange_->status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) return Fail(winhttpErrorText(exchange_->error));
    if (exchange_->status != expected) return Failf("unexpected WinHTTP notification {:#x}", exchange_->status);
    return exchange_->bytes;
  }

  const Call& call_;
  std::shared_ptr<Exchange> exchange_ = std::make_shared<Exchange>();
  DWORD_PTR context_ = 0;
};

}  // namespace

Result<HttpResponse> SendHttp(const HttpRequest& request) {
  HttpResponse response;
  Call call{.method = request.method,
            .url = request.url,
            .headers = request.headers,
            .body = request.body,
            .deadline = Clock::now() + request.timeout,
            .connect = request.timeout,
            .idle = request.timeout,
            .onResponse =
                [&](long status, std::int64_t) {
                  response.status = status;
                  return HttpFlow::Continue;
                },
            .onBody =
                [&](std::string_view piece) {
                  response.body.append(piece);
                  return HttpFlow::Continue;
                }};
  auto outcome = Transfer(call).Run();
  if (!outcome) return std::unexpected(outcome.error());
  return response;
}

Result<HttpDownloadOutcome> DownloadHttp(const HttpDownloadRequest& request, const HttpDownloadReceiver& receiver) {
  const Call call{.method = "GET",
                  .url = request.url,
                  .headers = request.headers,
                  .followRedirects = true,
                  .deadline = request.timeout ? std::optional(Clock::now() + *request.timeout) : std::nullopt,
                  .connect = request.connectTimeout,
                  .idle = request.idleTimeout,
                  .onResponse = receiver.onResponse,
                  .onBody = receiver.onBody};
  return Transfer(call).Run();
}

}  // namespace dravonik::platform

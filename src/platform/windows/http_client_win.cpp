// The HTTP transport over WinHTTP.
//
// The request runs in WinHTTP's asynchronous mode: this thread starts each step (send, receive the headers, read a
// piece of the body) and waits for its completion until the request's overall deadline. WinHttpSetTimeouts limits
// each phase only, so a server that trickles its answer could keep a synchronous request alive for ever; here the
// wait ends at the deadline whatever the server does, and closing the request handle cancels the step in flight.
//
// No proxy is ever looked up (WINHTTP_ACCESS_TYPE_NO_PROXY): automatic proxy discovery would send WPAD queries to the
// network and a proxy could see the backend's tokens. Redirects, cookies and automatic authentication are off, so
// the caller gets exactly the server's answer to exactly the request it built, as with the curl transport.

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>
#include <mutex>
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

class Transfer {
 public:
  explicit Transfer(const HttpRequest& request) : request_(request), deadline_(Clock::now() + request.timeout) {}

  Result<HttpResponse> Run() {
    const std::wstring url = Widen(request_.url);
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
    Handle request(WinHttpOpenRequest(connection.get(), Widen(request_.method).c_str(), target.c_str(), nullptr,
                                      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                      parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
    if (!request) return fail(winhttpErrorText(GetLastError()));
    if (auto prepared = prepare(request.get()); !prepared) return fail(prepared.error().text());

    const DWORD length = static_cast<DWORD>(exchange_->body.size());
    if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            length == 0 ? WINHTTP_NO_REQUEST_DATA : exchange_->body.data(), length, length, context_))
      return fail(winhttpErrorText(GetLastError()));
    if (auto sent = await(WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE); !sent) return fail(sent.error().text());
    if (!WinHttpReceiveResponse(request.get(), nullptr)) return fail(winhttpErrorText(GetLastError()));
    if (auto headers = await(WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE); !headers) return fail(headers.error().text());

    HttpResponse response;
    DWORD status = 0;
    DWORD size = sizeof(status);
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
      return fail(winhttpErrorText(GetLastError()));
    response.status = static_cast<long>(status);

    // Ask what has arrived, then read just that: a read of more than has arrived may wait for the rest, and a
    // request handle closed at the deadline waits for a read in progress.
    for (;;) {
      if (!WinHttpQueryDataAvailable(request.get(), nullptr)) return fail(winhttpErrorText(GetLastError()));
      auto available = await(WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE);
      if (!available) return fail(available.error().text());
      if (*available == 0) break;
      const DWORD wanted = std::min<DWORD>(*available, static_cast<DWORD>(exchange_->buffer.size()));
      if (!WinHttpReadData(request.get(), exchange_->buffer.data(), wanted, nullptr))
        return fail(winhttpErrorText(GetLastError()));
      auto read = await(WINHTTP_CALLBACK_STATUS_READ_COMPLETE);
      if (!read) return fail(read.error().text());
      if (*read == 0) break;
      response.body.append(exchange_->buffer.data(), *read);
    }
    return response;
  }

 private:
  std::unexpected<Error> fail(const std::string& cause) const {
    return Failf("{} \"{}\": {}", request_.method, request_.url, cause);
  }

  // Options, headers and the callback of the request handle.
  Result<> prepare(HINTERNET request) {
    const auto total = std::clamp<long long>(request_.timeout.count(), 1, INT_MAX);
    const int phase = static_cast<int>(total);  // no phase may outlast the whole; the deadline does the rest
    if (!WinHttpSetTimeouts(request, phase, phase, phase, phase)) return Fail(winhttpErrorText(GetLastError()));
    DWORD disabled = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
    if (!WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof(disabled)))
      return Fail(winhttpErrorText(GetLastError()));

    std::wstring headers;
    for (const auto& [name, value] : request_.headers) headers += Widen(name) + L": " + Widen(value) + L"\r\n";
    if (!headers.empty() && !WinHttpAddRequestHeaders(request, headers.c_str(), DWORD(-1),
                                                      WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
      return Fail(winhttpErrorText(GetLastError()));

    if (!exchange_->completed) return Fail(SystemErrorText(GetLastError()));
    exchange_->body = request_.body;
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

  // Waits for the completion of the step just started, at most until the deadline. The number of bytes read.
  Result<DWORD> await(DWORD expected) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    const DWORD wait = static_cast<DWORD>(std::clamp<long long>(left, 0, INFINITE - 1));
    const DWORD waited = WaitForSingleObject(exchange_->completed.get(), wait);
    if (waited == WAIT_TIMEOUT) return Failf("timed out after {} ms", request_.timeout.count());
    if (waited != WAIT_OBJECT_0) return Fail(SystemErrorText(GetLastError()));
    std::lock_guard lock(exchange_->mutex);
    if (exchange_->status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) return Fail(winhttpErrorText(exchange_->error));
    if (exchange_->status != expected) return Failf("unexpected WinHTTP notification {:#x}", exchange_->status);
    return exchange_->bytes;
  }

  const HttpRequest& request_;
  const Clock::time_point deadline_;
  std::shared_ptr<Exchange> exchange_ = std::make_shared<Exchange>();
  DWORD_PTR context_ = 0;
};

}  // namespace

Result<HttpResponse> SendHttp(const HttpRequest& request) { return Transfer(request).Run(); }

}  // namespace dravonik::platform

// The Win32 side of the HTTPS seam: WinHTTP with one deadline for the whole exchange. WinHTTP's
// own time limits apply to each phase apart (name lookup, connection, sending, the headers, every
// read), so a slow server could take several times the limit; at the deadline a watchdog closes
// the request handle, which ends whichever phase is waiting.
#include <windows.h>
#include <winhttp.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "desktop/http.h"
#include "desktop/win_windows.h"

namespace vesk::desktop {
namespace {

struct CloseInternet {
  void operator()(void* h) const { WinHttpCloseHandle(h); }
};
using Internet = std::unique_ptr<void, CloseInternet>;

// A request handle the watchdog may close from its own thread; closed exactly once.
class RequestHandle {
 public:
  explicit RequestHandle(HINTERNET h) : h_(h) {}
  ~RequestHandle() { Close(); }
  RequestHandle(const RequestHandle&) = delete;
  RequestHandle& operator=(const RequestHandle&) = delete;
  HINTERNET get() const { return h_.load(); }
  void Close() {
    if (HINTERNET h = h_.exchange(nullptr)) WinHttpCloseHandle(h);
  }

 private:
  std::atomic<HINTERNET> h_;
};

// Calls fire once at the deadline unless it is destroyed before.
class Watchdog {
 public:
  Watchdog(std::chrono::steady_clock::time_point deadline, std::function<void()> fire)
      : thread_([this, deadline, fire = std::move(fire)](std::stop_token stop) {
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock lock(mu);
          if (cv.wait_until(lock, stop, deadline, [] { return false; })) return;
          if (stop.stop_requested()) return;
          fired_ = true;
          fire();
        }) {}
  bool fired() const { return fired_.load(); }

 private:
  std::atomic<bool> fired_{false};
  std::jthread thread_;  // last: it starts once the flag exists, and is joined first
};

class WinHttp final : public HttpClient {
 public:
  WinHttp()
      : session_(WinHttpOpen(L"Vesk", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0)) {}

  Result<HttpResponse> Do(const HttpRequest& req) override {
    if (!session_) return Fail(win::LastError("WinHttpOpen"));
    const auto deadline = std::chrono::steady_clock::now() + req.timeout;
    const std::wstring url = win::W(req.url);
    URL_COMPONENTS uc{};
    uc.dwStructSize = sizeof uc;
    uc.dwHostNameLength = static_cast<DWORD>(-1);
    uc.dwUrlPathLength = static_cast<DWORD>(-1);
    uc.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), 0, 0, &uc)) return Fail(win::LastError("parse url"));
    const std::wstring host(uc.lpszHostName, uc.dwHostNameLength);
    std::wstring path(uc.lpszUrlPath, uc.dwUrlPathLength);
    path.append(uc.lpszExtraInfo, uc.dwExtraInfoLength);
    if (path.empty()) path = L"/";

    Internet connect(WinHttpConnect(session_.get(), host.c_str(), uc.nPort, 0));
    if (!connect) return Fail(win::LastError("connect"));
    const DWORD secure = uc.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
    RequestHandle request(WinHttpOpenRequest(connect.get(), win::W(req.method).c_str(),
                                             path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                             WINHTTP_DEFAULT_ACCEPT_TYPES, secure));
    if (request.get() == nullptr) return Fail(win::LastError("open request"));
    const int ms = static_cast<int>(req.timeout.count());
    WinHttpSetTimeouts(request.get(), ms, ms, ms, ms);
    const Watchdog watchdog(deadline, [&request] { request.Close(); });
    // A failure after the watchdog closed the handle is the time limit, whatever WinHTTP says.
    const auto failed = [&watchdog](std::string_view phase) {
      if (watchdog.fired()) return Fail(Errorf("{}: timeout", phase));
      return Fail(win::LastError(phase));
    };

    std::wstring headers;
    for (const auto& [name, value] : req.headers)
      headers += win::W(name + ": " + value + "\r\n");
    const auto length = static_cast<DWORD>(req.body.size());
    if (!WinHttpSendRequest(request.get(),
                            headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            headers.empty() ? 0 : static_cast<DWORD>(-1L),
                            length ? const_cast<char*>(req.body.data()) : WINHTTP_NO_REQUEST_DATA,
                            length, length, 0)) {
      return failed("send request");
    }
    if (!WinHttpReceiveResponse(request.get(), nullptr)) {
      return failed("receive response");
    }
    HttpResponse reply;
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
      return failed("read status");
    }
    reply.status = static_cast<int>(status);
    char buf[16384];
    while (reply.body.size() < req.maxBody) {
      if (std::chrono::steady_clock::now() > deadline) return Fail(Error("read body: timeout"));
      DWORD got = 0;
      const DWORD want =
          static_cast<DWORD>(std::min<std::size_t>(sizeof buf, req.maxBody - reply.body.size()));
      if (!WinHttpReadData(request.get(), buf, want, &got)) {
        return failed("read body");
      }
      if (got == 0) break;
      reply.body.append(buf, got);
    }
    return reply;
  }

 private:
  Internet session_;
};

}  // namespace

HttpClient& SystemHttp() {
  static WinHttp http;
  return http;
}

}  // namespace vesk::desktop

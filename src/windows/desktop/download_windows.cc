// The Win32 side of the download seam: WinHTTP without time limits (the archive may take long on a
// slow line); the stop token closes the request handle, which ends a blocked read.
#include <windows.h>
#include <winhttp.h>

#include <atomic>
#include <charconv>
#include <optional>

#include "desktop/download.h"
#include "desktop/win_windows.h"

namespace vesk::desktop {
namespace {

// A WinHTTP handle that the stop token may close from another thread; closed exactly once.
class Shared {
 public:
  explicit Shared(HINTERNET h) : h_(h) {}
  ~Shared() { Close(); }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  HINTERNET get() const { return h_.load(); }
  // Whichever of the stop callback and the destructor swaps the handle out first closes it; the
  // other finds null and does nothing.
  void Close() {
    if (HINTERNET h = h_.exchange(nullptr)) WinHttpCloseHandle(h);
  }

 private:
  std::atomic<HINTERNET> h_;
};

// Owns all three WinHTTP handles of one GET, so dropping the body ends the whole exchange.
class WinBody final : public HttpBody {
 public:
  // request_ is built before onStop_ because a stop that was already requested runs the callback
  // at once, inside this constructor, and closes the request before any read.
  WinBody(HINTERNET session, HINTERNET connect, HINTERNET request, std::stop_token stop)
      : session_(session),
        connect_(connect),
        request_(request),
        onStop_(std::in_place, std::move(stop), [this] { request_.Close(); }) {}
  // Deregisters the callback first, and the stop_callback destructor waits for it if it is running
  // on another thread; the members then close request, connect and session in that order.
  ~WinBody() override { onStop_.reset(); }

  Result<std::size_t> Read(std::span<char> buf) override {
    DWORD got = 0;
    // Caps one read at 1 MiB so the count fits a DWORD.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1 << 20));
    if (request_.get() == nullptr) return Fail(ErrCanceled);
    // A read that is blocked when the stop token closes the handle fails; a null handle afterwards
    // marks that failure as cancellation rather than a network error.
    if (!WinHttpReadData(request_.get(), buf.data(), want, &got)) {
      if (request_.get() == nullptr) return Fail(ErrCanceled);
      return Fail(win::LastError("read body"));
    }
    return static_cast<std::size_t>(got);
  }

 private:
  Shared session_, connect_, request_;
  std::optional<std::stop_callback<std::function<void()>>> onStop_;
};

// Asks first without a buffer to learn the size in bytes; an absent header or any failure gives an
// empty string.
std::wstring QueryText(HINTERNET request, DWORD what) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (size == 0) return {};
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return {};
  }
  // The second call reports bytes without the terminator: "OK" gives 4 bytes, which are kept as 2
  // characters.
  text.resize(size / sizeof(wchar_t));
  return text;
}

class WinGetter final : public HttpGetter {
 public:
  Result<HttpStream> Get(const std::string& url,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         std::stop_token stop) override {
    const std::wstring wurl = win::W(url);
    URL_COMPONENTS uc{};
    uc.dwStructSize = sizeof uc;
    // A nonzero length with a null pointer makes WinHttpCrackUrl point into wurl rather than copy,
    // so host and path are copied out while wurl is alive.
    uc.dwHostNameLength = static_cast<DWORD>(-1);
    uc.dwUrlPathLength = static_cast<DWORD>(-1);
    uc.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wurl.c_str(), 0, 0, &uc)) return Fail(win::LastError("parse url"));
    const std::wstring host(uc.lpszHostName, uc.dwHostNameLength);
    std::wstring path(uc.lpszUrlPath, uc.dwUrlPathLength);
    path.append(uc.lpszExtraInfo, uc.dwExtraInfoLength);

    HINTERNET session = WinHttpOpen(L"VeskSetup", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (session == nullptr) return Fail(win::LastError("WinHttpOpen"));
    HINTERNET connect = WinHttpConnect(session, host.c_str(), uc.nPort, 0);
    // Until the body exists, each failure closes the handles that are already open.
    if (connect == nullptr) {
      const Error e = win::LastError("connect");
      WinHttpCloseHandle(session);
      return Fail(e);
    }
    const DWORD secure = uc.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
    HINTERNET request =
        WinHttpOpenRequest(connect, L"GET", path.empty() ? L"/" : path.c_str(), nullptr,
                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, secure);
    if (request == nullptr) {
      const Error e = win::LastError("open request");
      WinHttpCloseHandle(connect);
      WinHttpCloseHandle(session);
      return Fail(e);
    }
    WinHttpSetTimeouts(request, 0, 0, 0, 0);
    // From here the body owns all three handles, so any early return below closes them, and a stop
    // can already cancel the send or the wait for headers.
    auto body = std::make_unique<WinBody>(session, connect, request, std::move(stop));

    std::wstring extra;
    for (const auto& [name, value] : headers)
      extra += win::W(name + ": " + value + "\r\n");
    if (!WinHttpSendRequest(request, extra.c_str(), static_cast<DWORD>(-1L),
                            WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(request, nullptr)) {
      return Fail(win::LastError("GET", url));
    }
    HttpStream reply;
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
      return Fail(win::LastError("read status"));
    }
    reply.status = static_cast<int>(status);
    // Becomes, for example, "404 Not Found", or just "404" when the reply has no reason text.
    reply.statusText = std::to_string(status);
    if (const std::wstring text = QueryText(request, WINHTTP_QUERY_STATUS_TEXT); !text.empty()) {
      reply.statusText += " " + win::U(text);
    }
    // A missing, non-numeric or overflowing Content-Length leaves declared at -1, because
    // from_chars writes nothing when it fails.
    const std::string length = win::U(QueryText(request, WINHTTP_QUERY_CONTENT_LENGTH));
    std::int64_t declared = -1;
    if (!length.empty()) {
      std::from_chars(length.data(), length.data() + length.size(), declared);
    }
    reply.length = declared;
    reply.body = std::move(body);
    return reply;
  }
};

}  // namespace

// Built once on first use; the getter keeps no state between calls.
HttpGetter& SystemGetter() {
  static WinGetter getter;
  return getter;
}

}  // namespace vesk::desktop

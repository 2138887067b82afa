// The HTTPS seam of the account client: one request, one reply, a time limit for the whole
// exchange and a cap on the body read. The Windows side is WinHTTP (http_windows.cc).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"

namespace vesk::desktop {

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;     // scheme, host, optional port, path
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{0};  // connection, sending, headers and body together
  std::size_t maxBody = 0;               // bytes of the reply body read at most
};

struct HttpResponse {
  int status = 0;
  std::string body;  // at most maxBody bytes
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  /// Fails when the request cannot be sent or the reply cannot be read in time.
  virtual Result<HttpResponse> Do(const HttpRequest& request) = 0;
};

/// WinHTTP; exists only in the Windows build. Safe for use from several threads.
HttpClient& SystemHttp();

}  // namespace vesk::desktop

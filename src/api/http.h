// HTTPS on libcurl for the registry client: whole small replies (probe, token, manifests) and
// blob bodies streamed on demand, so that a layer flows from the socket into the unpacker
// without ever being held whole; uploads send a body from memory or a stretch of an open file,
// read as the transfer goes, so that a pushed layer is never held whole either. Redirects are
// followed; credentials never leave the host they were meant for, and none appears in an error
// text.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/error.h"

namespace vesk::api {

struct Credential {
  std::string username;
  std::string password;
  /// A refresh token from a registry login (the store's "identitytoken"), traded for access
  /// tokens instead of the password.
  std::string identity_token{};
};

/// A request body read from a file, from offset for length bytes, as the transfer asks.
struct FileBody {
  int fd = -1;
  std::int64_t offset = 0;
  std::int64_t length = 0;
};

struct HttpRequest {
  std::string url;
  /// "GET" unless set: "HEAD" asks for no body, "POST", "PUT" and "PATCH" send body or file.
  std::string method{};
  std::optional<std::string> body{};
  std::optional<FileBody> file{};
  std::vector<std::string> headers{};        // "Name: value"
  std::optional<Credential> basic{};         // sent as Basic authentication
  std::optional<std::string> form{};         // sent as a POST of this form body
  std::chrono::milliseconds total_limit{0};  // 0: none
  std::size_t max_body = 4 * 1024 * 1024;    // larger buffered bodies fail
  bool plain_http = false;                   // http:// allowed too (ADD of a URL), not only TLS
};

struct HttpResponse {
  long status = 0;
  std::string reason;                          // "503 Service Unavailable"
  std::map<std::string, std::string> headers;  // lower-case names, last hop only
  std::string body;

  std::string Header(const std::string& lower_name) const;
};

/// A reply body read piece by piece; the transfer advances only as the reader asks.
class HttpStream {
 public:
  virtual ~HttpStream() = default;
  /// The status and headers of the final hop; waits for them.
  virtual Result<const HttpResponse*> Head() = 0;
  /// Up to buf.size() bytes of the body; 0 once it is complete.
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
};

class HttpClient {
 public:
  /// ca: an extra CA bundle trusted besides the system's.
  explicit HttpClient(std::optional<std::string> ca);

  Result<HttpResponse> Get(const HttpRequest& req) const;
  Result<std::unique_ptr<HttpStream>> Open(const HttpRequest& req) const;

 private:
  std::optional<std::string> ca_;
};

/// Wrapped by a transfer error when the server's certificate chain is not trusted.
const Error& ErrUntrustedCertificate();

/// The standard reason phrase of a status code ("Not Found"), empty when unknown.
std::string_view StatusText(long status);

}  // namespace vesk::api

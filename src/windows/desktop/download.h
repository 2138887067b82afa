// The Alpine minirootfs archive in the install folder's cache: downloaded once through a ".part"
// sibling, checked against the digest the build carries, and reused while it still matches. The
// download host is a build setting; VESK_ALPINE_URL overrides it at run time (tests point it at a
// local server). The digest is never taken from the environment.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/host.h"
#include "util/error.h"

namespace vesk::desktop {

inline constexpr std::string_view kRootfsFile = "alpine-minirootfs-3.24.4-x86_64.tar.gz";
inline constexpr std::string_view kRootfsURLPath =
    "/alpine/v3.24/releases/x86_64/alpine-minirootfs-3.24.4-x86_64.tar.gz";
inline constexpr std::size_t kDownloadChunk = 32768;

/// "context canceled": the caller's cancellation ended the work.
extern const Error& ErrCanceled;

/// A reply body read in pieces; Read gives 0 at its end.
class HttpBody {
 public:
  virtual ~HttpBody() = default;
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
};

struct HttpStream {
  int status = 0;
  std::string statusText;    // the status line after the protocol: "404 Not Found"
  std::int64_t length = -1;  // the declared length; -1 when none was declared
  std::unique_ptr<HttpBody> body;
};

/// GET requests without a time limit of their own, ended early only by the stop token.
class HttpGetter {
 public:
  virtual ~HttpGetter() = default;
  virtual Result<HttpStream> Get(const std::string& url,
                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                 std::stop_token stop) = 0;
};

/// WinHTTP; exists only in the Windows build.
HttpGetter& SystemGetter();

/// Where the archive comes from and what it must hash to.
struct RootfsSource {
  std::string url;
  std::string sha256;  // 64 lower-case hexadecimal characters
};

/// VESK_ALPINE_URL when set, else the build's host, followed by kRootfsURLPath; the build's digest.
RootfsSource DefaultRootfs(Environment& env);

/// Called with the bytes received and the declared total (-1 when unknown).
using DownloadProgress = std::function<void(std::int64_t received, std::int64_t total)>;

/// Puts the verified archive at archive, reusing one already there without any request.
[[nodiscard]] Status DownloadRootfs(Host& host, HttpGetter& http, const RootfsSource& source,
                                    std::stop_token stop, const std::string& archive,
                                    const DownloadProgress& progress);

/// The file's SHA-256 as 64 lower-case hexadecimal characters; empty when it cannot be read.
std::string fileSHA256(Host& host, const std::string& path);

}  // namespace vesk::desktop

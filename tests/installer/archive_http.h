// A plain-HTTP client for the download seam, to 127.0.0.1 only, that reads the body in pieces from
// the socket, so the archive download is checked over a real connection (with
// support/http_server.h).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "desktop/download.h"

namespace vesk::desktop::testing {

/// Plain HTTP GET to 127.0.0.1 only; the body is read from the socket as the caller asks.
class LoopbackGetter final : public HttpGetter {
 public:
  // Counted on every call, refused ones included, so a test can tell how many requests a download
  // made.
  int requests = 0;

  Result<HttpStream> Get(const std::string& url,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         std::stop_token) override {
    ++requests;
    constexpr std::string_view kPrefix = "http://127.0.0.1:";
    if (!url.starts_with(kPrefix)) return Fail(Error("loopback only"));
    const std::string rest = url.substr(kPrefix.size());
    const auto slash = rest.find('/');
    const int port = std::stoi(rest.substr(0, slash));
    // From here on, Body owns the socket, so each early return closes it through ~Body.
    auto body = std::make_unique<Body>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(body->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return Fail(Errorf("dial tcp 127.0.0.1:{}: {}", port, std::strerror(errno)));
    }
    // The request path is everything from the first slash on, sent with a Host header and the
    // caller's headers, one per line.
    std::string out = "GET " + rest.substr(slash) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [k, v] : headers)
      out += k + ": " + v + "\r\n";
    out += "\r\n";
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. A short send counts as failure.
    if (::send(body->fd, out.data(), out.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(out.size())) {
      return Fail(Error("send failed"));
    }
    std::string in;
    char buf[4096];
    std::size_t end;
    // Reads until the blank line that ends the headers. If the peer closes or fails first, the
    // reply is treated as malformed.
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::read(body->fd, buf, sizeof buf);
      if (n <= 0) return Fail(Error("malformed reply"));
      in.append(buf, static_cast<std::size_t>(n));
    }
    HttpStream reply;
    const std::string first = in.substr(0, in.find("\r\n"));
    // statusText is the status line after its first space, for example "200 OK", and stoi reads
    // 200 from its start.
    reply.statusText = first.substr(first.find(' ') + 1);
    reply.status = std::stoi(reply.statusText);
    // Content-Length is used only when found inside the headers, with this exact spelling. The
    // offset 18 is the length of "\r\nContent-Length: "; without the header, length keeps its
    // default.
    if (const auto cl = in.find("\r\nContent-Length: "); cl != std::string::npos && cl < end) {
      reply.length = std::stoll(in.substr(cl + 18));
    }
    // Body bytes that arrived in the same reads as the headers are handed out before anything more
    // is read from the socket.
    body->pending = in.substr(end + 4);
    reply.body = std::move(body);
    return reply;
  }

 private:
  struct Body final : HttpBody {
    explicit Body(int f) : fd(f) {}
    ~Body() override { ::close(fd); }
    // Serves pending bytes first, at most buf.size() per call, and then reads the socket directly;
    // a return of 0 means the peer closed.
    Result<std::size_t> Read(std::span<char> buf) override {
      if (!pending.empty()) {
        const std::size_t n = std::min(buf.size(), pending.size());
        std::memcpy(buf.data(), pending.data(), n);
        pending.erase(0, n);
        return n;
      }
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0) return Fail(Errorf("read: {}", std::strerror(errno)));
      return static_cast<std::size_t>(n);
    }
    int fd;
    std::string pending;
  };
};

}  // namespace vesk::desktop::testing

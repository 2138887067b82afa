// A plain-HTTP client for the desktop HTTP seam, to 127.0.0.1 only, so the account client's
// requests and replies are checked as bytes on a real connection (with support/http_server.h).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "desktop/http.h"

namespace vesk::desktop::testing {

/// Plain HTTP to 127.0.0.1 only, with the request's time limit and body cap.
class LoopbackClient final : public HttpClient {
 public:
  // Every request given to Do, in call order, recorded before any check, so failed requests are
  // kept too.
  std::vector<HttpRequest> asked;

  Result<HttpResponse> Do(const HttpRequest& req) override {
    asked.push_back(req);
    const auto deadline = std::chrono::steady_clock::now() + req.timeout;
    constexpr std::string_view kPrefix = "http://127.0.0.1:";
    if (!req.url.starts_with(kPrefix)) return Fail(Error("loopback only"));
    const std::string rest = req.url.substr(kPrefix.size());
    const auto slash = rest.find('/');
    const int port = std::stoi(rest.substr(0, slash));
    const std::string path = slash == std::string::npos ? "/" : rest.substr(slash);

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return Fail(Errorf("connect: {}", std::strerror(errno)));
    }
    std::string out = req.method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [k, v] : req.headers)
      out += k + ": " + v + "\r\n";
    // Content-Length goes with any body and with every POST, so an empty POST sends 0.
    if (!req.body.empty() || req.method == "POST") {
      out += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
    }
    // Connection: close lets the server end the reply by closing, which the read loop takes as the
    // end (n == 0).
    out += "Connection: close\r\n\r\n" + req.body;
    if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
      return Fail(Error("send failed"));
    }
    std::string in;
    char buf[65536];
    std::size_t headEnd = std::string::npos;
    for (;;) {
      // Once the header end is known, reading stops as soon as the body part reaches maxBody
      // bytes.
      if (headEnd != std::string::npos && in.size() - headEnd - 4 >= req.maxBody) break;
      // Each poll waits only for what is left of the one deadline taken before connecting, so slow
      // replies in pieces still fail on time.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Fail(Error("timeout"));
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return Fail(Error("timeout"));
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) return Fail(Error("read failed"));
      if (n == 0) break;
      in.append(buf, static_cast<std::size_t>(n));
      if (headEnd == std::string::npos) headEnd = in.find("\r\n\r\n");
    }
    if (headEnd == std::string::npos || !in.starts_with("HTTP/1.1 ")) {
      return Fail(Error("malformed reply"));
    }
    HttpResponse reply;
    // The status is the three characters after "HTTP/1.1 ", and the body is cut to maxBody.
    reply.status = std::stoi(in.substr(9, 3));
    reply.body = in.substr(headEnd + 4, req.maxBody);
    return reply;
  }
};

}  // namespace vesk::desktop::testing

// A loopback HTTP server that serves one file with a chosen status line, with or without a
// declared length, and a plain-HTTP client for the download seam that reads the body in pieces
// from the socket, so the archive download is checked over a real connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/download.h"

namespace vesk::desktop::testing {

class ArchiveServer {
 public:
  struct Reply {
    std::string status = "200 OK";
    std::string body;
    bool declareLength = true;
  };
  struct Seen {
    std::string path, userAgent;
  };

  ArchiveServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ArchiveServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Answer(Reply r) {
    std::lock_guard lock(mu_);
    reply_ = std::move(r);
  }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  bool Wait(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void Serve() {
    while (Wait(fd_)) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      Handle(c);
      ::close(c);
    }
  }

  void Handle(int c) {
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos && Wait(c)) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    Seen seen;
    const auto sp = in.find(' ');
    seen.path = in.substr(sp + 1, in.find(' ', sp + 1) - sp - 1);
    if (const auto ua = in.find("\r\nUser-Agent: "); ua != std::string::npos) {
      seen.userAgent = in.substr(ua + 14, in.find("\r\n", ua + 2) - ua - 14);
    }
    Reply reply;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(seen);
      reply = reply_;
    }
    std::string out = "HTTP/1.1 " + reply.status + "\r\nConnection: close\r\n";
    if (reply.declareLength) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += "\r\n" + reply.body;
    for (std::size_t sent = 0; sent < out.size();) {
      const ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  Reply reply_;
  std::vector<Seen> seen_;
};

/// Plain HTTP GET to 127.0.0.1 only; the body is read from the socket as the caller asks.
class LoopbackGetter final : public HttpGetter {
 public:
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
    auto body = std::make_unique<Body>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(body->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return Fail(Errorf("dial tcp 127.0.0.1:{}: {}", port, std::strerror(errno)));
    }
    std::string out = "GET " + rest.substr(slash) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [k, v] : headers)
      out += k + ": " + v + "\r\n";
    out += "\r\n";
    if (::send(body->fd, out.data(), out.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(out.size())) {
      return Fail(Error("send failed"));
    }
    std::string in;
    char buf[4096];
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::read(body->fd, buf, sizeof buf);
      if (n <= 0) return Fail(Error("malformed reply"));
      in.append(buf, static_cast<std::size_t>(n));
    }
    HttpStream reply;
    const std::string first = in.substr(0, in.find("\r\n"));
    reply.statusText = first.substr(first.find(' ') + 1);
    reply.status = std::stoi(reply.statusText);
    if (const auto cl = in.find("\r\nContent-Length: "); cl != std::string::npos && cl < end) {
      reply.length = std::stoll(in.substr(cl + 18));
    }
    body->pending = in.substr(end + 4);
    reply.body = std::move(body);
    return reply;
  }

 private:
  struct Body final : HttpBody {
    explicit Body(int f) : fd(f) {}
    ~Body() override { ::close(fd); }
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

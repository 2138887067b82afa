// A small HTTP/1.1 server on 127.0.0.1 that records every request and answers from a script, and
// a plain-HTTP client for the desktop HTTP seam, so the account client's requests and replies are
// checked as bytes on a real connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/http.h"

namespace vesk::desktop::testing {

struct Recorded {
  std::string method, path, body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
    }
    return {};
  }
};

class LoopbackServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    bool silent = false;  // never answer
  };

  LoopbackServer() {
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
  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Answer(Reply r) {
    std::lock_guard lock(mu_);
    reply_ = std::move(r);
  }
  std::vector<Recorded> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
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
    std::size_t end = std::string::npos;
    while ((end = in.find("\r\n\r\n")) == std::string::npos && Wait(c)) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    if (end == std::string::npos) return;
    Recorded r;
    std::string head = in.substr(0, end);
    std::string rest = in.substr(end + 4);
    const auto lineEnd = head.find("\r\n");
    const std::string first = head.substr(0, lineEnd);
    r.method = first.substr(0, first.find(' '));
    r.path = first.substr(r.method.size() + 1, first.rfind(' ') - r.method.size() - 1);
    std::size_t pos = lineEnd;
    while (pos != std::string::npos && pos + 2 <= head.size()) {
      const auto next = head.find("\r\n", pos + 2);
      const std::string line =
          head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (value.starts_with(' '))
          value.erase(0, 1);
        r.headers.emplace_back(line.substr(0, colon), value);
      }
      pos = next;
    }
    const std::size_t length = std::stoul("0" + r.Header("Content-Length"));
    while (rest.size() < length && Wait(c)) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      rest.append(buf, static_cast<std::size_t>(n));
    }
    r.body = rest;
    Reply reply;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
      reply = reply_;
    }
    if (reply.silent) {
      while (!stop_)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return;
    }
    const std::string out = "HTTP/1.1 " + std::to_string(reply.status) +
                            " X\r\nContent-Length: " + std::to_string(reply.body.size()) +
                            "\r\nConnection: close\r\n\r\n" + reply.body;
    std::size_t sent = 0;
    while (sent < out.size()) {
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
  std::vector<Recorded> requests_;
};

/// Plain HTTP to 127.0.0.1 only, with the request's time limit and body cap.
class LoopbackClient final : public HttpClient {
 public:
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
    if (!req.body.empty() || req.method == "POST") {
      out += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
    }
    out += "Connection: close\r\n\r\n" + req.body;
    if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
      return Fail(Error("send failed"));
    }
    std::string in;
    char buf[65536];
    std::size_t headEnd = std::string::npos;
    for (;;) {
      if (headEnd != std::string::npos && in.size() - headEnd - 4 >= req.maxBody) break;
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
    reply.status = std::stoi(in.substr(9, 3));
    reply.body = in.substr(headEnd + 4, req.maxBody);
    return reply;
  }
};

}  // namespace vesk::desktop::testing

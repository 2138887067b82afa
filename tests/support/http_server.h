// A small HTTP/1.1 server on 127.0.0.1 for tests of the desktop HTTP seams: it records every
// request (method, path, headers, body) and answers each with the reply set last, with or without
// a declared length, or never, so clients are checked as bytes on a real connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vesk::testing {

class HttpServer {
 public:
  // Handle copies the current reply for each request, so Answer takes effect from the next request
  // on.
  struct Reply {
    std::string status = "200 OK";  // the status line after "HTTP/1.1 "
    std::string body;
    bool declareLength = true;  // a Content-Length header; else the body ends with the connection
    bool silent = false;        // never answer
  };
  struct Request {
    std::string method, path, body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string Header(std::string_view name) const {
      for (const auto& [k, v] : headers) {
        if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
      }
      return {};
    }
  };

  // The zeroed address asks for port 0, so the kernel picks a free port, which getsockname then
  // reads back.
  HttpServer() {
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
  // Wait notices stop_ within one 20 ms poll, so the join returns; the listening socket closes
  // only after that.
  ~HttpServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Answer(Reply r) {
    std::lock_guard lock(mu_);
    reply_ = std::move(r);
  }
  std::vector<Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Polls in 20 ms slices so a stop is noticed; returns false only once stopped.
  bool Wait(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  // Serves one connection at a time and closes it after a single request, matching the
  // "Connection: close" it sends.
  void Serve() {
    while (Wait(fd_)) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      Handle(c);
      ::close(c);
    }
  }

  // The request line is split at its first and last space, so "GET /a b HTTP/1.1" gives the path
  // "/a b". Header lines without a colon are skipped, and leading spaces are trimmed from values.
  static Request Parse(const std::string& head) {
    Request r;
    const auto lineEnd = head.find("\r\n");
    const std::string first = head.substr(0, lineEnd);
    r.method = first.substr(0, first.find(' '));
    r.path = first.substr(r.method.size() + 1, first.rfind(' ') - r.method.size() - 1);
    for (std::size_t pos = lineEnd; pos != std::string::npos && pos + 2 <= head.size();) {
      const auto next = head.find("\r\n", pos + 2);
      const std::string line =
          head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      if (const auto colon = line.find(':'); colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        r.headers.emplace_back(line.substr(0, colon), value);
      }
      pos = next;
    }
    return r;
  }

  void Handle(int c) {
    std::string in;
    char buf[4096];
    std::size_t end = std::string::npos;
    // A connection that closes before the blank line ends the headers is dropped without being
    // recorded.
    while ((end = in.find("\r\n\r\n")) == std::string::npos && Wait(c)) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    if (end == std::string::npos) return;
    Request r = Parse(in.substr(0, end));
    r.body = in.substr(end + 4);
    // The leading "0" makes a missing header read as length 0; stoul throws on a value that is not
    // a number.
    const std::size_t length = std::stoul("0" + r.Header("Content-Length"));
    while (r.body.size() < length && Wait(c)) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      r.body.append(buf, static_cast<std::size_t>(n));
    }
    Reply reply;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
      reply = reply_;
    }
    // A silent reply holds the connection open until the server stops, so the client must time out
    // on its own.
    if (reply.silent) {
      while (!stop_)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return;
    }
    std::string out = "HTTP/1.1 " + reply.status + "\r\nConnection: close\r\n";
    // Without a length, the body ends only when the connection closes.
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
  std::vector<Request> requests_;
};

}  // namespace vesk::testing

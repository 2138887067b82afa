// A scripted HTTPS server on loopback for the registry paths a real registry cannot be made to
// take: a Bearer token service, indexes, redirects, blobs that do not match their digest, a
// blob that stalls until the test lets it go, a failing probe. Every reply closes its
// connection; each connection is served on its own thread.
#pragma once

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "image/tls_certs.h"

namespace vesk::testing {

// A parsed request as handlers see it: the method and target of the request line, the header
// fields, and everything after the blank line as the body.
struct FakeRequest {
  std::string path;                            // with the query
  // A repeated header keeps its last value.
  std::map<std::string, std::string> headers;  // lower-case names
  std::string method = "GET";
  std::string body;  // as long as its Content-Length says
};

// Answer adds the status line, Content-Length and Connection: close itself, so headers carries
// only extra fields such as Content-Type.
struct FakeReply {
  int status = 200;
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
};

class FakeRegistry {
 public:
  using Handler = std::function<FakeReply(const FakeRequest&)>;

  // One context, holding the certificate and key, is shared by every connection. The server binds
  // loopback on the given port and accepts at once; a failing bind or listen aborts the test
  // binary. SO_REUSEADDR lets a test rebind a port that an earlier test has just closed.
  FakeRegistry(const TestCerts& certs, int port) : port_(port) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx_, certs.cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, certs.key.c_str(), SSL_FILETYPE_PEM);
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_, 64) != 0) {
      std::abort();
    }
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  // Setting stop_ makes the accept loop exit within one 50 ms poll. Every connection thread is
  // then joined, so a handler that is still blocked holds up destruction until it returns.
  ~FakeRegistry() {
    stop_ = true;
    accept_.join();
    for (auto& t : conns_)
      t.join();
    close(listen_);
    SSL_CTX_free(ctx_);
  }
  FakeRegistry(const FakeRegistry&) = delete;
  FakeRegistry& operator=(const FakeRegistry&) = delete;

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  /// Serves every path (query included) starting with prefix through handler; the longest
  /// matching prefix wins. Unmatched paths get 404.
  void Route(const std::string& prefix, Handler h) {
    // A second Route with the same prefix replaces the handler; this is how a test turns "/v2/"
    // from 200 into 503.
    std::lock_guard lock(mu_);
    routes_[prefix] = std::move(h);
  }
  void Serve(const std::string& path, FakeReply reply) {
    // The reply is captured by value and given to every path that starts with path. Serve("/v2/")
    // therefore also answers /v2/vesk/x unless a longer prefix is routed.
    Route(path, [reply](const FakeRequest&) { return reply; });
  }
  /// Answers every /v2/ path 401 with challenge unless "Authorization" is exactly authorization.
  void RequireAuth(std::string authorization, std::string challenge) {
    // An empty authorization turns the check off, because Answer tests for a non-empty value
    // first.
    std::lock_guard lock(mu_);
    authorization_ = std::move(authorization);
    challenge_ = std::move(challenge);
  }
  /// Paths requested so far, in order.
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // accept4 runs only after poll reports a pending connection, so the loop checks stop_ at least
  // every 50 ms. conns_ is touched only here, and in the destructor after this thread has been
  // joined.
  void AcceptLoop() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      conns_.emplace_back([this, fd] { Handle(fd); });
    }
  }

  // Reading goes on until the blank line after the headers has arrived and BodyComplete reports
  // the whole body, or until a read fails. A request whose headers never arrive is closed without
  // an answer.
  void Handle(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    std::string req;
    if (SSL_accept(ssl) == 1) {
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos || !BodyComplete(req)) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      if (req.find("\r\n\r\n") != std::string::npos) Answer(ssl, req);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(fd);
  }

  // Whether the body announced by a Content-Length header has arrived after the headers.
  static bool BodyComplete(const std::string& req) {
    // This is reached only once "\r\n\r\n" is in req, because of the short-circuit in Handle. The
    // 17 skipped characters are "\r\ncontent-length:", and stoul skips the spaces after them.
    // Example: headers ending at offset 100 with Content-Length: 5 need 100 + 4 + 5 = 109 bytes.
    const auto end = req.find("\r\n\r\n");
    std::string head = req.substr(0, end);
    for (auto& c : head)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto at = head.find("\r\ncontent-length:");
    if (at == std::string::npos) return true;
    const std::size_t len = std::stoul(head.substr(at + 17));
    return req.size() >= end + 4 + len;
  }

  void Answer(SSL* ssl, const std::string& raw) {
    FakeRequest r;
    const auto line_end = raw.find("\r\n");
    const std::string line = raw.substr(0, line_end);
    const auto sp1 = line.find(' ');
    r.method = line.substr(0, sp1);
    // The body is everything after the first blank line. The path is the text between the first
    // and second spaces of the request line, query included.
    r.body = raw.substr(raw.find("\r\n\r\n") + 4);
    r.path = line.substr(sp1 + 1, line.find(' ', sp1 + 1) - sp1 - 1);
    std::size_t pos = line_end + 2;
    // Header lines are read from the second line up to the empty line; lines without a colon are
    // skipped.
    while (pos < raw.size()) {
      const auto end = raw.find("\r\n", pos);
      if (end == pos || end == std::string::npos) break;
      const std::string h = raw.substr(pos, end - pos);
      const auto colon = h.find(':');
      if (colon != std::string::npos) {
        std::string name = h.substr(0, colon);
        for (auto& c : name)
          c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers[name] = h.substr(h.find_first_not_of(' ', colon + 1));
      }
      pos = end + 2;
    }
    Handler handler;
    {
      // The request is recorded and the handler chosen under mu_, but the handler runs after the
      // lock is released. A handler that blocks therefore stalls neither other connections nor
      // Requests().
      std::lock_guard lock(mu_);
      seen_.push_back(r.path);
      // A /v2/ request without exactly this Authorization value gets 401 with the challenge,
      // whatever routes exist. Paths outside /v2/, such as a token service, are still routed.
      if (!authorization_.empty() && r.path.starts_with("/v2/") &&
          r.headers["authorization"] != authorization_) {
        const FakeReply denied{
            401,
            R"({"errors":[{"code":"UNAUTHORIZED","message":"authentication required"}]})",
            {"WWW-Authenticate: " + challenge_}};
        handler = [denied](const FakeRequest&) { return denied; };
      }
      std::size_t best = 0;
      Handler routed;
      // The longest matching prefix wins. With "/v2/" and "/v2/vesk/absent/" both routed,
      // /v2/vesk/absent/manifests/1.0 goes to the second.
      for (const auto& [prefix, h] : routes_) {
        if (r.path.starts_with(prefix) && prefix.size() >= best) {
          best = prefix.size();
          routed = h;
        }
      }
      if (!handler) handler = routed;
    }
    FakeReply reply = handler ? handler(r) : FakeReply{404, "{}", {}};
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) +
                      "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                      "\r\nConnection: close\r\n";
    for (const auto& h : reply.headers)
      out += h + "\r\n";
    out += "\r\n" + reply.body;
    std::size_t sent = 0;
    // SSL_write may accept only part of the buffer, so the remainder is written again until all is
    // sent or a write fails.
    while (sent < out.size()) {
      const int n = SSL_write(ssl, out.data() + sent, static_cast<int>(out.size() - sent));
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  }

  static std::string Reason(int status) {
    switch (status) {
      case 200:
        return "OK";
      case 307:
        return "Temporary Redirect";
      case 401:
        return "Unauthorized";
      case 404:
        return "Not Found";
      case 503:
        return "Service Unavailable";
      default:
        return "Status";
    }
  }

  int port_;
  SSL_CTX* ctx_ = nullptr;
  int listen_ = -1;
  // Atomic because the destructor sets it while the accept thread reads it.
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::vector<std::thread> conns_;
  // Guards routes_, seen_, authorization_ and challenge_, which the test thread and the connection
  // threads share.
  std::mutex mu_;
  std::map<std::string, Handler> routes_;
  std::vector<std::string> seen_;
  std::string authorization_, challenge_;
};

}  // namespace vesk::testing

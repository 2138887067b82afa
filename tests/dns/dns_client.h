// A small DNS client and a fake upstream resolver for tests: hand-built queries with a chosen
// ID, UDP and TCP exchanges with a time limit, and replies read back through ldns.
#pragma once

// ldns's headers need bool defined the C way first.
#include <stdbool.h>
// clang-format off
#include <ldns/ldns.h>
// clang-format on

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/fd.h"

namespace vesk::dnstest {

/// A query for one name and type; `flags` is the header's second 16-bit word. With a qdcount
/// above 1 the question is repeated.
inline std::string Query(std::uint16_t id, const std::string& name, std::uint16_t type,
                         std::uint16_t flags = 0x0100 /* RD */, std::uint16_t qdcount = 1,
                         std::uint16_t qclass = 1 /* IN */) {
  std::string m;
  auto u16 = [&m](unsigned v) {
    m += static_cast<char>((v >> 8) & 0xff);
    m += static_cast<char>(v & 0xff);
  };
  u16(id);
  u16(flags);
  u16(qdcount);
  u16(0);
  u16(0);
  u16(0);
  for (unsigned i = 0; i < qdcount; ++i) {
    std::size_t start = 0;
    while (start < name.size()) {
      auto dot = name.find('.', start);
      if (dot == std::string::npos) dot = name.size();
      m += static_cast<char>(dot - start);
      m += name.substr(start, dot - start);
      start = dot + 1;
    }
    m += '\0';
    u16(type);
    u16(qclass);
  }
  return m;
}

inline sockaddr_in Addr(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

/// One UDP exchange; nullopt when nothing came back within the limit.
inline std::optional<std::string> AskUDP(const std::string& ip, const std::string& query,
                                         std::chrono::milliseconds limit = std::chrono::seconds(8),
                                         int port = 53) {
  Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const sockaddr_in to = Addr(ip, port);
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return {};
  if (send(fd.get(), query.data(), query.size(), 0) < 0) return {};
  pollfd p{fd.get(), POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return {};
  std::string buf(65535, '\0');
  const ssize_t n = recv(fd.get(), buf.data(), buf.size(), 0);
  if (n < 0) return {};
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

/// Waits (up to 2 s) until something accepts TCP connections there: a server's TCP side comes up
/// on its own schedule after Start returns.
inline bool WaitTCP(const std::string& ip, int port = 53) {
  for (int i = 0; i < 200; ++i) {
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in to = Addr(ip, port);
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

/// Several queries over one TCP connection, answered in order.
inline std::vector<std::string> AskTCP(const std::string& ip, const std::vector<std::string>& qs,
                                       int port = 53) {
  std::vector<std::string> out;
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in to = Addr(ip, port);
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return out;
  timeval tv{8, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (const auto& q : qs) {
    std::string framed = {static_cast<char>(q.size() >> 8), static_cast<char>(q.size() & 0xff)};
    framed += q;
    if (send(fd.get(), framed.data(), framed.size(), MSG_NOSIGNAL) < 0) return out;
  }
  auto read_full = [&fd](char* p, std::size_t n) {
    while (n > 0) {
      const ssize_t r = read(fd.get(), p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  };
  for (std::size_t i = 0; i < qs.size(); ++i) {
    unsigned char len[2];
    if (!read_full(reinterpret_cast<char*>(len), 2)) return out;
    std::string msg((static_cast<std::size_t>(len[0]) << 8) | len[1], '\0');
    if (!read_full(msg.data(), msg.size())) return out;
    out.push_back(std::move(msg));
  }
  return out;
}

/// What a reply says, read through ldns.
struct Reply {
  std::uint16_t id = 0;
  bool qr = false;
  bool rd = false;
  int rcode = -1;
  std::vector<std::string> question;  // presentation lines
  std::vector<std::string> answers;   // "name ttl class type rdata" with single spaces
};

inline std::string RRText(const ldns_rr* rr) {
  char* text = ldns_rr2str(rr);
  std::string s = text != nullptr ? text : "";
  std::free(text);
  while (!s.empty() && s.back() == '\n')
    s.pop_back();
  for (auto& c : s) {
    if (c == '\t') c = ' ';
  }
  return s;
}

inline std::optional<Reply> Read(const std::string& wire) {
  ldns_pkt* p = nullptr;
  if (ldns_wire2pkt(&p, reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()) !=
      LDNS_STATUS_OK) {
    return std::nullopt;
  }
  Reply r;
  r.id = ldns_pkt_id(p);
  r.qr = ldns_pkt_qr(p);
  r.rd = ldns_pkt_rd(p);
  r.rcode = ldns_pkt_get_rcode(p);
  for (std::size_t i = 0; i < ldns_rr_list_rr_count(ldns_pkt_question(p)); ++i)
    r.question.push_back(RRText(ldns_rr_list_rr(ldns_pkt_question(p), i)));
  for (std::size_t i = 0; i < ldns_rr_list_rr_count(ldns_pkt_answer(p)); ++i)
    r.answers.push_back(RRText(ldns_rr_list_rr(ldns_pkt_answer(p), i)));
  ldns_pkt_free(p);
  return r;
}

/// A resolver on ip:port that counts queries and answers each (unless silent) with the query
/// turned into an NXDOMAIN response, remembering the last bytes it sent.
class FakeUpstream {
 public:
  FakeUpstream(const std::string& ip, int port, bool silent) : silent_(silent) {
    fd_.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in at = Addr(ip, port);
    bound_ = bind(fd_.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeUpstream() {
    done_ = true;
    thread_.join();
  }
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  bool bound() const { return bound_; }
  int queries() const { return queries_.load(); }
  std::string last_reply() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  void Serve() {
    std::string buf(65535, '\0');
    while (!done_) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n =
          recvfrom(fd_.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 12) continue;
      ++queries_;
      if (silent_) continue;
      std::string reply = buf.substr(0, static_cast<std::size_t>(n));
      reply[2] = static_cast<char>(reply[2] | 0x80);           // QR
      reply[3] = static_cast<char>((reply[3] & 0xf0) | 0x83);  // RA, NXDOMAIN
      {
        std::lock_guard lock(mu_);
        last_ = reply;
      }
      sendto(fd_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  bool silent_;
  bool bound_ = false;
  Fd fd_;
  std::atomic<bool> done_{false};
  std::atomic<int> queries_{0};
  std::mutex mu_;
  std::string last_;
  std::thread thread_;
};

}  // namespace vesk::dnstest

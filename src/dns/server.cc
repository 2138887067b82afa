#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "dns/dns.h"
#include "dns/wire.h"

namespace vesk::dns {
namespace {

// Each upstream exchange and each TCP connection holds a thread; beyond these many the server
// answers "server failure" or refuses the connection instead of growing without limit.
constexpr int kMaxForwards = 256;
constexpr int kMaxConns = 256;
// One client address holds at most these many of them, so no client can shut the others out.
constexpr int kMaxConnsPerClient = 16;
// Datagrams taken and answered together at most.
constexpr std::size_t kUDPBatch = 16;
// A whole message (its length and its bytes, or a reply) must pass within this time: a client
// that trickles a byte now and then does not keep its connection.
constexpr std::chrono::milliseconds kTCPMessage{8000};

using Deadline = std::chrono::steady_clock::time_point;

Deadline MessageDeadline() {
  return std::chrono::steady_clock::now() + kTCPMessage;
}

void PrintLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Waits until fd is ready for `events`, the stop signal arrives (false) or the deadline passes.
bool WaitFor(int fd, short events, int stopFd, Deadline deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    const int ready = poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (fds[1].revents & POLLIN) != 0) return false;
    if (ready > 0) return true;
  }
}

bool ReadFull(int fd, char* out, std::size_t n, int stopFd, Deadline deadline) {
  while (n > 0) {
    const ssize_t r = read(fd, out, n);
    if (r > 0) {
      out += r;
      n -= static_cast<std::size_t>(r);
    } else if (r == 0) {
      return false;
    } else if (errno == EAGAIN) {
      if (!WaitFor(fd, POLLIN, stopFd, deadline)) return false;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

bool WriteFull(int fd, const std::string& data, int stopFd, Deadline deadline) {
  std::string_view rest = data;
  while (!rest.empty()) {
    const ssize_t w = send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (w > 0) {
      rest.remove_prefix(static_cast<std::size_t>(w));
    } else if (w < 0 && errno == EAGAIN) {
      if (!WaitFor(fd, POLLOUT, stopFd, deadline)) return false;
    } else if (w < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

// The client's address without its port: the unit the per-client limit counts.
std::string ClientAddress(const sockaddr_storage& peer) {
  char text[INET6_ADDRSTRLEN] = "";
  if (peer.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr, text, sizeof text);
  } else if (peer.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr, text,
              sizeof text);
  }
  return text;
}

// The TCP listener is polled together with the stop signal. The UDP socket is read by one
// blocking receiver instead, with no time limit: the wait and the read are one call, and no timer
// is set for every wait. Stop's shutdown of the socket is what wakes it.
Result<Fd> Listen(const Endpoint& ep, int type, const char* net) {
  Fd fd(socket(ep.addr.ss_family, type | (type == SOCK_STREAM ? SOCK_NONBLOCK : 0) | SOCK_CLOEXEC,
               0));
  if (!fd.valid()) return Fail(SysError("socket", "", errno));
  if (type == SOCK_STREAM) {
    const int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&ep.addr), ep.len) != 0) {
    return Fail(Errorf("listen {} {}: bind: {}", net, ep.text, ErrnoText(errno)));
  }
  if (type == SOCK_STREAM && listen(fd.get(), 128) != 0) {
    return Fail(Errorf("listen {} {}: {}", net, ep.text, ErrnoText(errno)));
  }
  return fd;
}

}  // namespace

DNS::DNS(std::string listenAddr, Resolver resolver)
    : listenAddr_(std::move(listenAddr)), handler_(cache_, std::move(resolver), [] {
        auto up = ParseEndpoint(UpstreamAddress());
        return up ? std::optional<Endpoint>(std::move(*up)) : std::nullopt;
      }()) {}

DNS::~DNS() {
  IgnoreError(Stop(), "a destructor has no one to report to");
}

std::shared_ptr<DNS> NewDNS(std::string listenAddr, Resolver resolver) {
  return std::make_shared<DNS>(std::move(listenAddr), std::move(resolver));
}

Status DNS::Start() {
  std::lock_guard lock(lifecycle_);
  if (started_) return Fail(Errorf("DNS server on {} already started", listenAddr_));
  started_ = true;
  stop_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_.valid()) return Fail(SysError("eventfd", "", errno));
  try {
    loops_.emplace_back([this] { serveUDP(); });
    loops_.emplace_back([this] { serveTCP(); });
  } catch (const std::system_error& e) {
    return Fail(Errorf("DNS server on {}: {}", listenAddr_, e.what()));
  }
  for (int waited = 0; waited < 500; ++waited) {
    if (udpListening_.load()) {
      running_ = true;
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Fail(Errorf("DNS server failed to start on {}", listenAddr_));
}

Status DNS::Stop() {
  running_ = false;
  std::lock_guard lock(lifecycle_);
  if (!started_ || stopped_) return {};
  stopped_ = true;
  stopping_ = true;
  // Never read, so it stays readable: every waiting loop and worker sees it.
  const std::uint64_t one = 1;
  if (stop_.valid()) (void)!write(stop_.get(), &one, sizeof one);
  // Wakes every receiver blocked on the UDP socket (the call itself reports ENOTCONN for an
  // unconnected socket, and still marks it shut for reading); replies can still be sent.
  if (const int udp = udpFd_.load(); udp >= 0) (void)shutdown(udp, SHUT_RD);
  for (auto& t : loops_) {
    if (t.joinable()) t.join();
  }
  std::unique_lock wait(workersMu_);
  idle_.wait(wait, [this] { return forwards_ == 0 && conns_ == 0; });
  udp_.reset();
  return {};
}

template <typename Fn>
bool DNS::spawn(int& busy, int limit, Fn fn) {
  {
    std::lock_guard lock(workersMu_);
    if (busy >= limit) return false;
    ++busy;
  }
  try {
    std::thread([this, &busy, fn = std::move(fn)]() mutable {
      fn();
      std::lock_guard lock(workersMu_);
      --busy;
      idle_.notify_all();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    std::lock_guard lock(workersMu_);
    --busy;
    idle_.notify_all();
    return false;
  }
}

void DNS::serveUDP() {
  auto ep = ParseEndpoint(listenAddr_);
  auto fd = ep ? Listen(*ep, SOCK_DGRAM, "udp") : Result<Fd>(std::unexpected(ep.error()));
  if (!fd) {
    PrintLine(fmt::format("DNS UDP error on {}: {}\n", listenAddr_, fd.error().message()));
    return;
  }
  udp_ = std::move(*fd);
  udpFd_ = udp_.get();
  // A Stop that came before the socket was published did not shut it: it is seen here instead.
  if (stopping_) return;
  udpListening_ = true;
  receiveUDP();
}

void DNS::receiveUDP() {
  // Every datagram that is already waiting is taken with the first one, and their replies leave
  // together: under load, two system calls serve a whole batch instead of each query, and one
  // receiver keeps up with more queries than two taking turns. A query alone is received and
  // answered at once. Each slot holds the largest datagram, but only the pages a query touches
  // are ever backed by memory.
  constexpr std::size_t kSlot = 65535;
  const std::unique_ptr<char[]> bufs(new char[kSlot * kUDPBatch]);
  std::array<sockaddr_storage, kUDPBatch> from{};
  std::array<iovec, kUDPBatch> in{};
  std::array<mmsghdr, kUDPBatch> received{};
  std::array<Decision, kUDPBatch> replies;
  std::array<iovec, kUDPBatch> out{};
  std::array<mmsghdr, kUDPBatch> sent{};
  for (;;) {
    for (std::size_t i = 0; i < kUDPBatch; ++i) {
      in[i] = {bufs.get() + i * kSlot, kSlot};
      received[i] = {};
      received[i].msg_hdr.msg_name = &from[i];
      received[i].msg_hdr.msg_namelen = sizeof from[i];
      received[i].msg_hdr.msg_iov = &in[i];
      received[i].msg_hdr.msg_iovlen = 1;
    }
    const int got = recvmmsg(udp_.get(), received.data(), kUDPBatch, MSG_WAITFORONE, nullptr);
    if (got <= 0) {
      if (stopping_) return;
      continue;
    }
    std::size_t answered = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
      // A socket shut for reading answers 0 at once; so does an empty datagram, which is no query.
      if (received[i].msg_len == 0) {
        if (stopping_) return;
        continue;
      }
      const std::string_view query(bufs.get() + i * kSlot, received[i].msg_len);
      const socklen_t from_len = received[i].msg_hdr.msg_namelen;
      Decision d = handleUDP(query, from[i], from_len);
      if (d.kind != Decision::kReply || d.reply.empty()) continue;
      replies[answered] = std::move(d);
      out[answered] = {replies[answered].reply.data(), replies[answered].reply.size()};
      sent[answered] = {};
      sent[answered].msg_hdr.msg_name = &from[i];
      sent[answered].msg_hdr.msg_namelen = from_len;
      sent[answered].msg_hdr.msg_iov = &out[answered];
      sent[answered].msg_hdr.msg_iovlen = 1;
      ++answered;
    }
    // A reply the socket cannot take now is dropped, as a lost datagram would be; the client
    // asks again. One that fails for itself is skipped and the rest still go.
    for (std::size_t done = 0; done < answered;) {
      const int n = sendmmsg(udp_.get(), sent.data() + done, static_cast<unsigned>(answered - done),
                             MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      done += n > 0 ? static_cast<std::size_t>(n) : 1;
    }
  }
}

Decision DNS::handleUDP(std::string_view query, const sockaddr_storage& from, socklen_t from_len) {
  Decision d = handler_.handleDNS(query);
  // Larger than the client takes over UDP: it gets the truncated form and asks over TCP.
  const std::size_t limit = UDPReplyLimit(query);
  if (d.kind == Decision::kReply && d.reply.size() > limit) {
    // Cut for this client; the cache keeps the whole answer.
    d.reply = FitUDP(std::move(d.reply), limit);
  } else if (d.kind == Decision::kForward) {
    const auto send_back = [fd = udp_.get(), from, from_len, limit](const std::string& reply) {
      if (reply.empty()) return;
      const std::string fitted = FitUDP(reply, limit);
      (void)sendto(fd, fitted.data(), fitted.size(), MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr*>(&from), from_len);
    };
    std::string copy(query);
    const bool spawned = spawn(forwards_, kMaxForwards, [this, copy, key = d.key, send_back]() {
      send_back(handler_.forwardOrFail(copy, key, stop_.get()));
    });
    if (!spawned) return {Decision::kReply, FitUDP(Handler::FailureReply(query, 2), limit), ""};
  }
  return d;
}

void DNS::serveTCP() {
  auto ep = ParseEndpoint(listenAddr_);
  auto fd = ep ? Listen(*ep, SOCK_STREAM, "tcp") : Result<Fd>(std::unexpected(ep.error()));
  if (!fd) {
    PrintLine(fmt::format("DNS TCP error on {}: {}\n", listenAddr_, fd.error().message()));
    return;
  }
  for (;;) {
    pollfd fds[2] = {{fd->get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if ((fds[1].revents & POLLIN) != 0) return;
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    Fd conn(accept4(fd->get(), reinterpret_cast<sockaddr*>(&peer), &peer_len,
                    SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!conn.valid()) continue;
    const std::string client = ClientAddress(peer);
    // Over a limit the connection is closed unanswered; its client retries or uses UDP.
    {
      std::lock_guard lock(workersMu_);
      int& held = perClient_[client];
      if (held >= kMaxConnsPerClient) continue;
      ++held;
    }
    auto shared = std::make_shared<Fd>(std::move(conn));
    const bool spawned = spawn(conns_, kMaxConns, [this, shared, client] {
      serveConn(std::move(*shared));
      releaseClient(client);
    });
    if (!spawned) releaseClient(client);
  }
}

void DNS::releaseClient(const std::string& client) {
  std::lock_guard lock(workersMu_);
  const auto it = perClient_.find(client);
  if (it != perClient_.end() && --it->second <= 0) perClient_.erase(it);
}

void DNS::serveConn(Fd conn) {
  for (;;) {
    const Deadline deadline = MessageDeadline();
    unsigned char len_bytes[2];
    if (!ReadFull(conn.get(), reinterpret_cast<char*>(len_bytes), 2, stop_.get(), deadline)) {
      return;
    }
    const std::size_t len = (static_cast<std::size_t>(len_bytes[0]) << 8) | len_bytes[1];
    std::string query(len, '\0');
    if (!ReadFull(conn.get(), query.data(), len, stop_.get(), deadline)) return;
    Decision d = handler_.handleDNS(query);
    std::string reply;
    if (d.kind == Decision::kReply) {
      reply = std::move(d.reply);
    } else if (d.kind == Decision::kForward) {
      reply = handler_.forwardOrFail(query, d.key, stop_.get());
    }
    if (reply.empty() || reply.size() > 65535) continue;
    std::string framed;
    framed.reserve(reply.size() + 2);
    framed += static_cast<char>(reply.size() >> 8);
    framed += static_cast<char>(reply.size() & 0xff);
    framed += reply;
    if (!WriteFull(conn.get(), framed, stop_.get(), MessageDeadline())) return;
  }
}

}  // namespace vesk::dns

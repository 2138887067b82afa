#include "relay/loop.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

namespace vesk::relay {
namespace {

enum Kind : std::uint64_t { kListener = 0, kClient = 1, kUpstream = 2 };

std::uint64_t Key(std::uint64_t token, Kind kind) {
  return token << 2 | kind;
}

// Rounds through one connection's directions per event, so that a busy connection leaves the
// others their turn (the level-triggered events bring it back).
constexpr int kRoundsPerEvent = 16;

constexpr std::uint32_t kUnwatched = ~0u;

std::atomic<Loop*> started{nullptr};
}  // namespace

Loop& Loop::Get() {
  static Loop* loop = [] {
    auto* l = new Loop();  // never destroyed: its thread serves until the process ends
    std::thread([l] { l->Run(); }).detach();
    started = l;
    return l;
  }();
  return *loop;
}

Loop* Loop::IfStarted() {
  return started.load();
}

Loop::Loop() : epoll_(epoll_create1(EPOLL_CLOEXEC)) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) == 0) {
    const int size = fcntl(p[0], F_GETPIPE_SZ);
    if (size > 0) pipeSize_ = static_cast<std::size_t>(size);
    close(p[0]);
    close(p[1]);
  }
}

void Loop::Add(const std::string& id, Fd listener, const sockaddr_in& to) {
  std::lock_guard lock(mu_);
  const std::uint64_t token = next_++;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = Key(token, kListener);
  epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listener.get(), &ev);
  listeners_.emplace(token, Listener{id, std::move(listener), to});
}

void Loop::Release(const std::string& id) {
  std::lock_guard lock(mu_);
  for (auto it = listeners_.begin(); it != listeners_.end();) {
    if (it->second.id != id) {
      ++it;
      continue;
    }
    const std::uint64_t token = it->first;
    for (auto c = conns_.begin(); c != conns_.end();) {
      // Closing a descriptor takes it out of the epoll set.
      c = c->second->listener == token ? conns_.erase(c) : std::next(c);
    }
    it = listeners_.erase(it);
  }
}

Counts Loop::Held() {
  std::lock_guard lock(mu_);
  return {static_cast<int>(listeners_.size()), static_cast<int>(conns_.size())};
}

void Loop::Run() {
  std::vector<epoll_event> events(256);
  for (;;) {
    const int n = epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
      const std::uint64_t key = events[i].data.u64;
      // A token whose listener or connection went since epoll_wait returned is not found.
      if ((key & 3) == kListener) {
        OnListener(key >> 2);
      } else {
        OnConn(key >> 2, static_cast<Kind>(key & 3) == kUpstream, events[i].events);
      }
    }
  }
}

void Loop::OnListener(std::uint64_t token) {
  const auto it = listeners_.find(token);
  if (it == listeners_.end()) return;
  Listener& l = it->second;
  while (l.connections < kMaxConnections) {
    Fd client(accept4(l.fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!client.valid()) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN) return;  // nothing more waits
      break;                        // out of descriptors or memory: paused until a connection ends
    }
    Fd upstream(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!upstream.valid()) continue;  // the client's connection closes
    const int r = connect(upstream.get(), reinterpret_cast<const sockaddr*>(&l.to), sizeof l.to);
    if (r != 0 && errno != EINPROGRESS) continue;
    auto c = std::make_unique<Conn>();
    c->listener = token;
    c->client = std::move(client);
    c->upstream = std::move(upstream);
    const std::uint64_t ct = next_++;
    epoll_event ev{};
    ev.data.u64 = Key(ct, kClient);
    epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, c->client.get(), &ev);
    ev.events = c->upstreamEvents = EPOLLOUT;
    ev.data.u64 = Key(ct, kUpstream);
    epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, c->upstream.get(), &ev);
    conns_.emplace(ct, std::move(c));
    ++l.connections;
  }
  if (!l.paused) {
    l.paused = true;
    epoll_event ev{};
    ev.data.u64 = Key(token, kListener);
    epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, l.fd.get(), &ev);
  }
}

bool Loop::Pump(int from, int to, Pipe& p) {
  constexpr unsigned kFlags = SPLICE_F_NONBLOCK | SPLICE_F_MOVE;
  for (int round = 0; round < kRoundsPerEvent; ++round) {
    bool moved = false;
    if (!p.eof && p.filled < pipeSize_) {
      const ssize_t n = splice(from, nullptr, p.w.get(), nullptr, pipeSize_ - p.filled, kFlags);
      if (n > 0) {
        p.filled += static_cast<std::size_t>(n);
        moved = true;
      } else if (n == 0) {
        p.eof = moved = true;
      } else if (errno != EAGAIN && errno != EINTR) {
        return false;
      }
    }
    if (p.filled > 0) {
      const ssize_t n = splice(p.r.get(), nullptr, to, nullptr, p.filled, kFlags);
      if (n > 0) {
        p.filled -= static_cast<std::size_t>(n);
        moved = true;
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        return false;
      }
    }
    if (!moved) break;
  }
  if (p.eof && p.filled == 0 && !p.shut) {
    shutdown(to, SHUT_WR);
    p.shut = true;
  }
  return true;
}

void Loop::OnConn(std::uint64_t token, bool upstreamSide, std::uint32_t events) {
  const auto it = conns_.find(token);
  if (it == conns_.end()) return;
  Conn& c = *it->second;
  if (c.connecting) {
    // The client may give up meanwhile; the upstream's answer decides the rest.
    if (!upstreamSide) return (events & (EPOLLERR | EPOLLHUP)) ? Close(token) : void();
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(c.upstream.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      return Close(token);  // the container does not answer: the client sees its connection end
    }
    int up[2], down[2];
    if (pipe2(up, O_CLOEXEC | O_NONBLOCK) != 0) return Close(token);
    c.up.r.reset(up[0]);
    c.up.w.reset(up[1]);
    if (pipe2(down, O_CLOEXEC | O_NONBLOCK) != 0) return Close(token);
    c.down.r.reset(down[0]);
    c.down.w.reset(down[1]);
    c.connecting = false;
  } else if (events & EPOLLERR) {
    return Close(token);
  }
  if (!Pump(c.client.get(), c.upstream.get(), c.up) ||
      !Pump(c.upstream.get(), c.client.get(), c.down)) {
    return Close(token);
  }
  if (c.up.shut && c.down.shut) return Close(token);
  Watch(c, token);
}

void Loop::Watch(Conn& c, std::uint64_t token) {
  // Read only while the pipe has room, write only while it holds something: a side that can
  // take nothing more is not asked about, so no event repeats without work to do.
  const std::uint32_t client =
      (!c.up.eof && c.up.filled < pipeSize_ ? EPOLLIN : 0u) | (c.down.filled > 0 ? EPOLLOUT : 0u);
  const std::uint32_t upstream =
      (!c.down.eof && c.down.filled < pipeSize_ ? EPOLLIN : 0u) | (c.up.filled > 0 ? EPOLLOUT : 0u);
  // A socket whose reading has ended and whose writing was shut reports a hang-up whatever it
  // is asked about; it leaves the set until its connection closes, or the hang-up would repeat
  // while the other side drains.
  const auto set = [&](const Fd& fd, std::uint32_t& watched, std::uint32_t wanted, bool done,
                       Kind kind) {
    if (watched == kUnwatched) return;
    if (done && wanted == 0) {
      epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd.get(), nullptr);
      watched = kUnwatched;
      return;
    }
    if (wanted == watched) return;
    epoll_event ev{};
    ev.events = watched = wanted;
    ev.data.u64 = Key(token, kind);
    epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd.get(), &ev);
  };
  set(c.client, c.clientEvents, client, c.up.eof && c.down.shut, kClient);
  set(c.upstream, c.upstreamEvents, upstream, c.down.eof && c.up.shut, kUpstream);
}

void Loop::Close(std::uint64_t token) {
  const auto it = conns_.find(token);
  if (it == conns_.end()) return;
  if (const auto l = listeners_.find(it->second->listener); l != listeners_.end()) {
    --l->second.connections;
  }
  conns_.erase(it);
  // Every paused listener with room accepts again: the descriptors given back may be what one
  // lacked.
  for (auto& [t, l] : listeners_) {
    if (!l.paused || l.connections >= kMaxConnections) continue;
    l.paused = false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = Key(t, kListener);
    epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, l.fd.get(), &ev);
  }
}

}  // namespace vesk::relay

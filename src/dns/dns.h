// A network's DNS server: UDP and TCP on the gateway address, port 53. It answers A queries for
// the network's container names from the network record, passes everything else to the upstream
// resolver (upstream.h), and keeps the upstream's answers to standard queries in a small
// time-limited cache (cache.h; handler.h says which answers). Queries are answered concurrently;
// the server owns its sockets and threads from Start until Stop (or its destruction).
//
// One UDP receiver blocks in recvmmsg with no time limit (no timer armed for every wait; Stop
// shuts the socket for reading to wake it), takes every datagram already waiting with the first
// (up to 16) and sends their replies with one sendmmsg. A UDP answer larger than the client takes
// (512 bytes, or its EDNS size) is cut to header and question with TC set, while the cache keeps
// it whole; truncated answers from upstream are never cached. A TCP message must arrive whole
// within 8 s, and one client address holds at most 16 of the 256 connections. Name lookups go to
// NetManager::ResolveContainer on every A query, and its answers are never cached; it looks at the
// network file on every query but decodes it again only when it changed (network/dir_changes.h).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dns/cache.h"
#include "dns/handler.h"
#include "util/error.h"
#include "util/fd.h"

namespace vesk::dns {

class DNS {
 public:
  DNS(std::string listenAddr, Resolver resolver);
  ~DNS();
  DNS(const DNS&) = delete;
  DNS& operator=(const DNS&) = delete;

  /// Starts both servers and waits (up to 5 s) until the UDP one listens. A server is started
  /// at most once.
  [[nodiscard]] Status Start();
  /// Shuts the UDP and then the TCP server down and waits for every query in progress.
  [[nodiscard]] Status Stop();
  bool IsRunning() const { return running_.load(); }

  const std::string& ListenAddr() const { return listenAddr_; }
  Cache& cache() { return cache_; }

 private:
  void serveUDP();
  void receiveUDP();
  /// The reply to send at once for one datagram, fitted to UDP (none: a forward replies later).
  Decision handleUDP(std::string_view query, const sockaddr_storage& from, socklen_t from_len);
  void serveTCP();
  void serveConn(Fd conn);
  /// One connection of that client address has ended.
  void releaseClient(const std::string& client);
  /// Runs fn on a thread of its own unless `limit` such threads are busy already.
  template <typename Fn>
  bool spawn(int& busy, int limit, Fn fn);

  std::string listenAddr_;
  Cache cache_;
  Handler handler_;
  std::atomic<bool> running_{false};
  std::atomic<bool> udpListening_{false};

  std::mutex lifecycle_;  // Start against Stop
  bool started_ = false;
  bool stopped_ = false;
  Fd stop_;  // an eventfd that turns readable once, when the server stops
  Fd udp_;
  std::atomic<int> udpFd_{-1};  // udp_ once it listens, for Stop to shut
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> loops_;

  std::mutex workersMu_;
  std::condition_variable idle_;
  int forwards_ = 0;
  int conns_ = 0;
  std::map<std::string, int> perClient_;  // open TCP connections by client address
};

/// A new, not yet started server with an empty cache whose entries live 30 seconds.
std::shared_ptr<DNS> NewDNS(std::string listenAddr, Resolver resolver);

}  // namespace vesk::dns

// What the server decides for one query: answer from the cache, answer a container's name from
// the network record, or pass the query to the upstream resolver. Transport-free: the UDP and
// TCP servers hand in message bytes and send back what comes out.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "dns/cache.h"
#include "dns/upstream.h"

namespace vesk::dns {

/// Container name (the question name without its trailing dot) -> address.
using Resolver = std::function<std::optional<std::string>(const std::string&)>;

inline constexpr std::chrono::milliseconds kUpstreamLimit{5000};

struct Decision {
  enum Kind {
    kReply,    // send `reply`
    kForward,  // call forwardOrFail, then send its result
    kDrop,     // nothing can be answered (not a query, or too short to carry an ID)
  } kind = kDrop;
  std::string reply;
  std::string key;     // cache key of the first question, for kForward and for `store`
  bool store = false;  // a new answer: remember() keeps it in the cache under `key`
};

class Handler {
 public:
  Handler(Cache& cache, Resolver resolver, std::optional<Endpoint> upstream)
      : cache_(cache), resolver_(std::move(resolver)), upstream_(std::move(upstream)) {}

  /// Everything but the upstream exchange; never blocks on the network. A new answer is not
  /// stored yet: the caller sends it first and then hands the decision to remember(), so the
  /// client does not wait for the cache's bookkeeping.
  Decision handleDNS(std::string_view query) const;
  /// Stores a decision's new answer in the cache (nothing for any other decision).
  void remember(Decision& d) const;
  /// The upstream's reply (stored in the cache under `key` unless truncated), or a
  /// server-failure reply.
  std::string forwardOrFail(std::string_view query, const std::string& key, int stopFd) const;
  /// A reply to the query with only header, first question and the response code.
  static std::string FailureReply(std::string_view query, int rcode);

 private:
  Cache& cache_;
  Resolver resolver_;
  std::optional<Endpoint> upstream_;
};

}  // namespace vesk::dns

// What the server decides for one query: answer from the cache, answer a container's name from
// the network record, or pass the query to the upstream resolver. Transport-free: the UDP and
// TCP servers hand in message bytes and send back what comes out.
//
// The cache is shared by every container of the network, so it holds only what any of them would
// have been told: upstream answers (NOERROR or NXDOMAIN, to the question asked) to standard
// recursive queries of class IN (wire.h, Cacheable). Any other query is answered for its sender
// alone and neither reads nor fills the cache. An A query asks the network record before the
// cache, and answers from the record are never stored: a container's name resolves the moment
// the record lists it and stops the moment it does not. A lookup there costs little more than a
// cache hit, since the record's decoded form is kept while its file is unchanged.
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
  std::string key;  // for kForward: the cache key of a cacheable query, else empty
};

class Handler {
 public:
  Handler(Cache& cache, Resolver resolver, std::optional<Endpoint> upstream)
      : cache_(cache), resolver_(std::move(resolver)), upstream_(std::move(upstream)) {}

  /// Everything but the upstream exchange; never blocks on the network.
  Decision handleDNS(std::string_view query) const;
  /// The upstream's reply, or a server-failure reply. With a key, a reply fit for sharing
  /// (StorableReply) is stored under it.
  std::string forwardOrFail(std::string_view query, const std::string& key, int stopFd) const;
  /// A reply to the query with only header, first question and the response code.
  static std::string FailureReply(std::string_view query, int rcode);

 private:
  Cache& cache_;
  Resolver resolver_;
  std::optional<Endpoint> upstream_;
};

}  // namespace vesk::dns

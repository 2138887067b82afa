// The exchange with the upstream resolver: one UDP query and its reply, within a time limit.
// The upstream is VESK_DNS_UPSTREAM ("host:port", "[v6]:port") when set, else 8.8.8.8:53.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <string_view>

#include "util/error.h"

namespace vesk::dns {

inline constexpr const char* kDefaultUpstream = "8.8.8.8:53";

struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::string text;
};

/// A numeric "address:port" endpoint.
[[nodiscard]] Result<Endpoint> ParseEndpoint(std::string_view text);
/// The configured upstream resolver's text.
std::string UpstreamAddress();

/// Sends the query and waits for a reply carrying its ID from that endpoint. Gives up after
/// `limit`, or at once when `stopFd` becomes readable (the server is shutting down).
[[nodiscard]] Result<std::string> Exchange(std::string_view query, const Endpoint& upstream,
                                           std::chrono::milliseconds limit, int stopFd);

}  // namespace vesk::dns

/*
 * Resolves the upstream DNS server and performs one UDP query-and-reply exchange with it.
 * UpstreamAddress yields the configured text, ParseEndpoint turns such numeric text into the
 * socket address and length held in an Endpoint, and Exchange connects a non-blocking datagram
 * socket to that Endpoint. Exchange sends the query, then polls the socket and an optional stop
 * descriptor until a reply with the query's ID arrives, the deadline passes, or the stop
 * descriptor becomes readable.
 */
#include "dns/upstream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "dns/wire.h"
#include "util/fd.h"

namespace vesk::dns {

Result<Endpoint> ParseEndpoint(std::string_view text) {
  const auto bad = [&] { return Fail(Errorf("invalid address {}", text)); };
  // The last colon separates the port, so "[::1]:53" splits into "[::1]" and "53". An unbracketed
  // "::1:53" yields host "::1", which then fails the IPv4 parse.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string host(text.substr(0, colon));
  const std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole port must be digits that from_chars consumes completely, within 0..65535: "", "53x"
  // and "70000" are all rejected.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port > 65535) {
    return bad();
  }
  Endpoint ep;
  ep.text = std::string(text);
  // Only a bracketed host is taken as IPv6, with the brackets stripped; every other host must be a
  // dotted IPv4 literal, and names are never resolved.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ep.addr);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &sa->sin6_addr) != 1)
      return bad();
    // The length tells connect which sockaddr variant the storage holds.
    ep.len = sizeof(sockaddr_in6);
    return ep;
  }
  auto* sa = reinterpret_cast<sockaddr_in*>(&ep.addr);
  sa->sin_family = AF_INET;
  sa->sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &sa->sin_addr) != 1) return bad();
  ep.len = sizeof(sockaddr_in);
  return ep;
}

std::string UpstreamAddress() {
  const char* env = std::getenv("VESK_DNS_UPSTREAM");
  // An empty variable counts as unset.
  return env != nullptr && *env != '\0' ? env : kDefaultUpstream;
}

Result<std::string> Exchange(std::string_view query, const Endpoint& upstream,
                             std::chrono::milliseconds limit, int stopFd) {
  // The deadline is fixed once, so ignored datagrams do not extend the total wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Fd fd(socket(upstream.addr.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Fail(SysError("socket", "", errno));
  // A connected socket only receives from the upstream's own address and port.
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&upstream.addr), upstream.len) != 0) {
    return Fail(SysError("dial udp", upstream.text, errno));
  }
  if (send(fd.get(), query.data(), query.size(), 0) < 0) {
    return Fail(SysError("write udp", upstream.text, errno));
  }
  // A query shorter than 12 bytes has no header, so no reply can match and the call ends only by
  // timeout or stop.
  const auto want = ParseHeader(query);
  // 65535 bytes is the largest UDP payload, so recv never cuts a datagram short.
  std::string buf(65535, '\0');
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail(Errorf("read udp {}: i/o timeout", upstream.text));
    pollfd fds[2] = {{fd.get(), POLLIN, 0}, {stopFd, POLLIN, 0}};
    // The millisecond cast rounds down, so adding 1 keeps poll from waking just before the
    // deadline and spinning.
    const int ready = poll(fds, stopFd >= 0 ? 2 : 1, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno != EINTR) return Fail(SysError("poll", "", errno));
    // Poll timeouts and interrupts loop back, where the recomputed time left ends the wait.
    if (ready <= 0) continue;
    // Stop is checked before reading, so shutdown wins even when a reply is waiting.
    if ((fds[1].revents & POLLIN) != 0) return Fail(Error("server shutting down"));
    const ssize_t n = recv(fd.get(), buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      // An unreachable upstream reports itself here (ICMP port unreachable): no use waiting.
      return Fail(SysError("read udp", upstream.text, errno));
    }
    const auto got = ParseHeader(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    // Short datagrams, non-responses and replies bearing another ID are dropped, and waiting
    // continues.
    if (got && got->qr && want && got->id == want->id) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
  }
}

}  // namespace vesk::dns

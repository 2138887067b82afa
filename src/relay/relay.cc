/*
 * Checks a published port's two addresses, opens a non-blocking listening socket bound to the host
 * side, and hands it to the process's single relay loop, whose thread starts with the first
 * listener. Release and Held only ask a loop that already runs, so neither starts that thread.
 */
#include "relay/relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "relay/loop.h"
#include "util/fd.h"

namespace vesk::relay {
namespace {

Result<sockaddr_in> Address(const std::string& ip, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // The port's range is tested after htons has already stored it: 70000 is truncated into
  // sin_port, but the range check still rejects it, so no wrong address is returned.
  if (inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1 || port < 1 || port > 65535) {
    return Fail(Errorf("invalid address {}:{}", ip, port));
  }
  return addr;
}

}  // namespace

Status Hold(const std::string& id, const Target& target) {
  const auto fail = [&](const std::string& why) {
    return Fail(Errorf("listen on {}:{}: {}", target.address, target.port, why));
  };
  auto at = Address(target.address, target.port);
  if (!at) return fail(at.error().message());
  auto to = Address(target.toIP, target.toPort);
  if (!to) return fail(to.error().message());
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(ErrnoText(errno));
  // A port whose earlier connections still wait out TIME_WAIT (a container started again on
  // it) can be listened on; a port another socket listens on still cannot.
  const int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Every failure before Add returns with fd still owned here, so the socket closes on return;
  // nothing is left listening.
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&*at), sizeof *at) != 0 ||
      listen(fd.get(), SOMAXCONN) != 0) {
    return fail(ErrnoText(errno));
  }
  // The loop takes the descriptor from here on and closes it on Release.
  Loop::Get().Add(id, std::move(fd), *to);
  return {};
}

void Release(const std::string& id) {
  // With no loop running, no listener was ever added, so there is nothing to close.
  if (Loop* loop = Loop::IfStarted()) loop->Release(id);
}

Counts Held() {
  Loop* loop = Loop::IfStarted();
  return loop ? loop->Held() : Counts{};
}

}  // namespace vesk::relay

// Who sent a control request, and acting as that user on host paths.
// The daemon runs as root, but a path named in a request (an archive to read, a file or folder to
// write) is opened with the requesting user's file-system identity, so a request reaches exactly
// the files that user could reach himself, and what it creates belongs to him. The switch is
// per thread (fsuid, fsgid and the supplementary groups of the calling thread only, through the
// raw system calls) and lasts for one PeerScope, which brackets the opening of a host path and
// nothing else: the image store stays root's. A root peer switches nothing.
#pragma once

#include <sys/types.h>

#include <vector>

#include "util/error.h"

namespace vesk::system {

struct Peer {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups; the primary group may be among them
  bool IsRoot() const { return uid == 0; }
};

/// The credentials of the process at the other end of a Unix socket, with the user's groups.
Result<Peer> PeerOf(int socket_fd);

/// While alive, file-system calls of this thread act as the peer (nothing changes for root).
class PeerScope {
 public:
  /// Fails, with nothing changed, when the identity cannot be taken.
  static Result<PeerScope> Enter(const Peer& peer);
  PeerScope(PeerScope&& other) noexcept;
  PeerScope& operator=(PeerScope&&) = delete;
  PeerScope(const PeerScope&) = delete;
  ~PeerScope();

 private:
  PeerScope() = default;
  void Restore();
  bool active_ = false;
  uid_t fsuid_ = 0;
  gid_t fsgid_ = 0;
  std::vector<gid_t> groups_;
};

/// Runs fn with this thread acting as the peer; fn's result, or the failure to switch.
template <typename F>
auto AsPeer(const Peer& peer, F&& fn) -> decltype(fn()) {
  auto scope = PeerScope::Enter(peer);
  if (!scope) return Fail(scope.error());
  return fn();
}

}  // namespace vesk::system

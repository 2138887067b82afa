/*
 * Creates, dials and restricts the Unix control socket. sockCreate removes any earlier socket
 * file, binds with umask 0177 so only root can reach the new file, and listens. restrictSocket
 * must follow it, giving the file owner root, the group vesk and mode 0660 so that group members
 * may connect. sockDial is the client side, optionally bounded by a send timeout so a full backlog
 * cannot block it for ever.
 */
#include "daemon/socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "system/accounts.h"

namespace vesk::daemon {

Result<Fd> sockCreate(const std::string& path) {
  // An earlier run's socket file would make bind fail, so it is removed. An unlink error, such as
  // a file that does not exist, is ignored.
  unlink(path.c_str());
  auto fail = [&path](std::string_view step, int err) {
    return Fail(
        Errorf("failed to create socket: listen unix {}: {}: {}", path, step, ErrnoText(err)));
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path plus its terminating NUL must fit inside sun_path, or the path is rejected as EINVAL
  // before any socket is opened.
  if (path.size() >= sizeof addr.sun_path) return fail("bind", EINVAL);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail("socket", errno);
  // The file is made by bind with the umask's mode; until restrictSocket sets owner and mode,
  // only the owner (root) may connect, whatever umask the daemon was started with.
  const mode_t umasked = umask(0177);
  const int bound = bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // bind's errno is saved before umask is restored, so the error reported is the one from bind.
  const int bind_errno = errno;
  umask(umasked);
  if (bound != 0) return fail("bind", bind_errno);
  if (listen(fd.get(), SOMAXCONN) != 0) return fail("listen", errno);
  return fd;
}

Result<Fd> sockDial(const std::string& path, std::optional<std::chrono::milliseconds> within) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return Fail(Errorf("dial unix {}: connect: {}", path, ErrnoText(EINVAL)));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Fail(SysError("dial unix", path, errno));
  if (within) {
    // A Unix connect waits only while the listener's backlog is full, for the send timeout.
    const auto ms = within->count();
    // For example, 1500 ms becomes 1 s and 500000 µs.
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  while (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EINTR) continue;
    return Fail(Errorf("dial unix {}: connect: {}", path, ErrnoText(errno)));
  }
  return fd;
}

Status restrictSocket(const std::string& path, Stream& log) {
  const auto group = system::LookupGroupID(kSocketGroup);
  if (!group) {
    log.Write(
        "warning: group \"vesk\" does not exist; only root can use the socket\n"
        "  groupadd vesk && usermod -aG vesk <your-user>\n"
        "  then open a new login so the group is applied\n");
  }
  // When the group is missing, gid 0 is used and the socket ends up root:root 0660, which only
  // root can use.
  const gid_t gid = group.value_or(0);
  if (chown(path.c_str(), 0, gid) != 0) {
    return Fail(Wrap(SysError("chown", path, errno), "chown socket"));
  }
  if (chmod(path.c_str(), 0660) != 0) {
    return Fail(Wrap(SysError("chmod", path, errno), "chmod socket"));
  }
  return {};
}

}  // namespace vesk::daemon

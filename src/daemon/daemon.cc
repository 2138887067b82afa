#include "daemon/daemon.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "daemon/cleanup.h"
#include "daemon/server.h"
#include "global/socket.h"
#include "network/network.h"
#include "util/fd.h"
#include "util/files.h"

namespace vesk::daemon {
namespace {

constexpr std::string_view kWhitespace = " \t\n\v\f\r";

// Same program file as ours: a pid file left by a crashed daemon may name a reused pid, and
// that stranger must never get our SIGTERM.
bool IsVeskd(pid_t pid) {
  struct stat self {
  }, other{};
  if (stat("/proc/self/exe", &self) != 0) return false;
  if (stat(fmt::format("/proc/{}/exe", pid).c_str(), &other) != 0) return false;
  return self.st_dev == other.st_dev && self.st_ino == other.st_ino;
}

Result<Fd> Dial(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return Fail(Errorf("dial unix {}: connect: {}", path, ErrnoText(EINVAL)));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Fail(SysError("dial unix", path, errno));
  while (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EINTR) continue;
    return Fail(Errorf("dial unix {}: connect: {}", path, ErrnoText(errno)));
  }
  return fd;
}

}  // namespace

vesk::Status enableForwarding() {
  for (const char* file :
       {"/proc/sys/net/ipv4/ip_forward", "/proc/sys/net/ipv4/conf/all/route_localnet"}) {
    if (auto w = files::Write(file, "1\n"); !w)
      return Fail(Wrap(w.error(), fmt::format("enable {}", file)));
  }
  return {};
}

namespace cli {

vesk::Status Up() {
  if (auto on = enableForwarding(); !on) return on;
  auto manager = network::NewNetworkManager();
  if (!manager) return Fail(manager.error());
  if (auto nat = network::InitVeskNat(); !nat) return nat;
  InitCleanUp();
  if (auto made = manager->EnsureDefaultNetwork(); !made) return made;
  if (auto restored = manager->RestoreNetworks(); !restored) return restored;
  if (auto synced = network::SyncAllHosts(*manager); !synced) return synced;
  fmt::print("Networks are ready\n");
  std::fflush(stdout);
  if (auto w = files::Write(kPidFile, fmt::format("{}", getpid())); !w) {
    return Fail(Wrap(w.error(), "write daemon pid"));
  }
  return startServer();
}

vesk::Status Down() {
  std::vector<std::string> problems;
  if (auto text = files::Read(kPidFile); !text) {
    problems.push_back(fmt::format("read pid: {}", text.error().message()));
  } else {
    std::string_view s = *text;
    const auto first = s.find_first_not_of(kWhitespace);
    s = first == std::string_view::npos
            ? std::string_view{}
            : s.substr(first, s.find_last_not_of(kWhitespace) - first + 1);
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
    if (ec != std::errc{} || end != s.data() + s.size()) {
      problems.push_back(fmt::format("parse pid: strconv.Atoi: parsing \"{}\": invalid syntax", s));
    } else if (pid <= 0) {
      problems.push_back(fmt::format("stop daemon: invalid pid {}", pid));
    } else if (kill(pid, 0) != 0) {
      problems.push_back(fmt::format("stop daemon: {}", ErrnoText(errno)));
    } else if (!IsVeskd(pid)) {
      problems.push_back(fmt::format("stop daemon: process {} is not veskd", pid));
    } else if (kill(pid, SIGTERM) != 0) {
      problems.push_back(fmt::format("stop daemon: {}", ErrnoText(errno)));
    }
  }
  const std::string socket = global::RuntimeSocket();
  if (unlink(socket.c_str()) != 0 && errno != ENOENT) {
    problems.push_back(
        fmt::format("remove socket: {}", SysError("remove", socket, errno).message()));
  }
  if (unlink(kPidFile) != 0 && errno != ENOENT) {
    problems.push_back(
        fmt::format("remove pid file: {}", SysError("remove", kPidFile, errno).message()));
  }
  if (problems.empty()) return {};
  std::string joined;
  for (const auto& p : problems) {
    if (!joined.empty()) joined += "; ";
    joined += p;
  }
  return Fail(Error(joined));
}

vesk::Status Status() {
  auto fail = [](std::string message) {
    fmt::print("FAIL\n");
    std::fflush(stdout);
    return Fail(Error(std::move(message)));
  };
  auto conn = Dial(global::RuntimeSocket());
  if (!conn) return fail(fmt::format("error dialing socket: {}", conn.error().message()));
  constexpr std::string_view kProbe = "status";
  if (send(conn->get(), kProbe.data(), kProbe.size(), MSG_NOSIGNAL) < 0) {
    return fail(fmt::format("error sending ping: write: {}", ErrnoText(errno)));
  }
  char buf[1024];
  ssize_t n;
  do {
    n = read(conn->get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(fmt::format("error sending ping: read: {}", ErrnoText(errno)));
  if (n == 0) return fail("error sending ping: EOF");
  const std::string_view reply(buf, static_cast<std::size_t>(n));
  if (reply != "ok") return fail(fmt::format("error sending status OK: response: {}", reply));
  fmt::print("OK\n");
  return {};
}

}  // namespace cli
}  // namespace vesk::daemon

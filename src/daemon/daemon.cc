#include "daemon/daemon.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <sstream>
#include <vector>

#include "api/image.h"
#include "api/libraries.h"
#include "cgroup/cgroup.h"
#include "container/container.h"
#include "container/network.h"
#include "container/resume.h"
#include "container/volumes.h"
#include "daemon/cleanup.h"
#include "daemon/localnet.h"
#include "daemon/server.h"
#include "daemon/socket.h"
#include "daemon/stop_all.h"
#include "doctor/doctor.h"
#include "global/socket.h"
#include "network/network.h"
#include "system/process.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/io.h"
#include "util/limits.h"
#include "util/quote.h"
#include "util/version.h"

namespace vesk::daemon {
namespace {

constexpr std::string_view kWhitespace = " \t\n\v\f\r";

// Inodes of the listening Unix sockets bound at path, from the kernel's table (one per daemon
// that bound it: a daemon whose file was replaced by a later start still holds its own).
std::vector<std::string> ListeningInodes(const std::string& path) {
  std::vector<std::string> inodes;
  auto table = files::Read("/proc/net/unix");
  if (!table) return inodes;
  std::istringstream lines(*table);
  std::string line;
  std::getline(lines, line);  // the column titles
  while (std::getline(lines, line)) {
    // "Num RefCount Protocol Flags Type St Inode Path"; the path may hold spaces.
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode;
    if (!(fields >> num >> refs >> protocol >> flags >> type >> state >> inode)) continue;
    std::string bound;
    std::getline(fields >> std::ws, bound);
    constexpr unsigned long kAcceptCon = 0x10000;  // __SO_ACCEPTCON: a listening socket
    if (bound == path && (std::strtoul(flags.c_str(), nullptr, 16) & kAcceptCon) != 0) {
      inodes.push_back(inode);
    }
  }
  return inodes;
}

// Whether the process holds one of these sockets among its descriptors.
bool HoldsSocket(pid_t pid, const std::vector<std::string>& inodes) {
  if (inodes.empty()) return false;
  std::error_code ec;
  const std::string dir = fmt::format("/proc/{}/fd", pid);
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    char target[64];
    const ssize_t n = readlink(it->path().c_str(), target, sizeof target);
    if (n <= 0) continue;
    const std::string_view link(target, static_cast<std::size_t>(n));
    for (const auto& inode : inodes) {
      if (link == fmt::format("socket:[{}]", inode)) return true;
    }
  }
  return false;
}

// Whether the process was started as "veskd up", whichever program file it runs.
bool StartedAsVeskdUp(pid_t pid) {
  auto text = files::Read(fmt::format("/proc/{}/cmdline", pid));
  if (!text) return false;
  std::vector<std::string_view> args;
  for (std::string_view rest = *text; !rest.empty();) {
    const auto nul = rest.find('\0');
    args.push_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  if (args.size() < 2 || args[1] != "up") return false;
  const auto slash = args[0].rfind('/');
  return args[0].substr(slash == std::string_view::npos ? 0 : slash + 1) == "veskd";
}

// A running veskd, recognised by what it is rather than by its program file (a build tree, the
// installed copy and an updated one all stop each other's daemon): the process that listens on
// the control socket, or else one started as "veskd up". A pid file left by a crashed daemon may
// name a reused pid, and that stranger must never get our SIGTERM (nor a container's init, which
// starts as veskd).
bool IsVeskd(pid_t pid) {
  if (system::IsContainerInit(pid)) return false;
  return HoldsSocket(pid, ListeningInodes(global::RuntimeSocket())) || StartedAsVeskdUp(pid);
}

// strconv.Atoi: an optional sign and decimal digits within 64 bits, nothing else.
Result<long long> Atoi(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  const bool valid = !digits.empty() && digits.find_first_not_of("0123456789") == digits.npos;
  long long value = 0;
  if (valid) {
    const bool negative = s[0] == '-';
    std::string text(negative ? "-" : "");
    text += digits;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc{} && end == text.data() + text.size()) return value;
  }
  return Fail(Errorf("strconv.Atoi: parsing {}: {}", Quote(s),
                     valid ? "value out of range" : "invalid syntax"));
}

struct StopProblem {
  std::string message;
  bool refused_live = false;  // a live process that is not veskd
};

// The problem of step 3 of Down, if any.
std::optional<StopProblem> StopDaemon(long long pid) {
  // 0 and negative numbers address process groups (-1 every process): never a daemon's pid.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) {
    return StopProblem{fmt::format("stop daemon: invalid pid {}", pid)};
  }
  const auto id = static_cast<pid_t>(pid);
  if (kill(id, 0) != 0) return StopProblem{fmt::format("stop daemon: {}", ErrnoText(errno))};
  if (!IsVeskd(id)) {
    return StopProblem{
        fmt::format("stop daemon: process {} is not veskd (socket and pid file kept)", pid), true};
  }
  if (kill(id, SIGTERM) != 0) {
    return StopProblem{fmt::format("stop daemon: {}", ErrnoText(errno))};
  }
  return std::nullopt;
}

// The image store, the container roots and the daemon's volumes hold set-user-ID files owned
// by root (an image's own, or any a container made): only root may enter them, as the daemon
// and every container's init are. Set at each start, since an older daemon made them 0755; one
// still missing is made private where it is first needed (an empty store lists differently
// from none).
vesk::Status protectTrees() {
  for (const char* dir : {api::kImagesDir, container::kRootsDir, container::kVolumesDir}) {
    struct stat st {};
    if (lstat(dir, &st) != 0 && errno == ENOENT) continue;
    if (auto made = files::MkdirPrivate(dir); !made) {
      return Fail(Wrap(made.error(), fmt::format("protect {}", dir)));
    }
  }
  return {};
}

// The pid file's number when it names a live veskd other than this process.
std::optional<pid_t> PidFileDaemon() {
  auto text = files::Read(kPidFile);
  if (!text) return std::nullopt;
  std::string_view s = *text;
  const auto first = s.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) return std::nullopt;
  s = s.substr(first, s.find_last_not_of(kWhitespace) - first + 1);
  const auto pid = Atoi(s);
  if (!pid || *pid <= 0 || *pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
  const auto id = static_cast<pid_t>(*pid);
  if (id == getpid() || kill(id, 0) != 0 || !IsVeskd(id)) return std::nullopt;
  return id;
}

// A daemon that serves this host already: one whose control socket takes a connection (the
// kernel names its pid), or else the live veskd the pid file names (one that is busy, or still
// in its start-up between writing the pid file and listening). 0 when it runs but its pid cannot
// be told (a listener in a process namespace this one cannot see). A socket file and a pid file
// that a crashed daemon left are neither: the start takes them over.
std::optional<pid_t> RunningDaemon() {
  auto conn = sockDial(global::RuntimeSocket(), std::chrono::seconds(1));
  if (conn) {
    ucred peer{};
    socklen_t len = sizeof peer;
    if (getsockopt(conn->get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.pid > 0) {
      return peer.pid;
    }
  }
  if (auto pid = PidFileDaemon()) return pid;
  if (conn) return 0;
  return std::nullopt;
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
  // Every step below needs root; failing half-way would leave a partly prepared host.
  if (geteuid() != 0) return Fail(Error("veskd up must run as root: sudo veskd up"));
  // Before any thread or descriptor: DNS sockets, connections and follows each hold one, and the
  // service's soft limit is 1024. Children get that limit back (util/limits.h).
  RaiseOpenFileLimit();
  // First, so every log of a start (the journal, the Windows log file) says which build ran.
  fmt::print("veskd version {}\n", Version());
  std::fflush(stdout);
  // A second daemon would redo the host's set-up under the first one's feet and then fight it
  // for the DNS ports: it stops before any step.
  if (const auto running = RunningDaemon()) {
    const std::string which = *running > 0 ? fmt::format(" (pid {})", *running) : "";
    return Fail(Errorf("veskd is already running{}; stop it with 'veskd down' first", which));
  }
  // The image libraries are opened on first use, so that a container's init does not load them;
  // the daemon opens them now, so that a missing one stops it here and not at its first pull.
  if (auto loaded = api::LoadLibraries(); !loaded) return loaded;
  // Before the first change, so that removing the package can put the host's value back.
  if (auto recorded = RecordRouteLocalnet(); !recorded) {
    fmt::print("Warning: {}\n", recorded.error().message());
  }
  if (auto on = enableForwarding(); !on) return on;
  if (auto closed = protectTrees(); !closed) return closed;
  auto manager = network::NewNetworkManager();
  if (!manager) return Fail(manager.error());
  if (auto nat = network::InitVeskNat(); !nat) return nat;
  // The containers' groups are made beside the daemon's own cgroup, never in it; on v2 the
  // daemon first moves into a leaf of its own, so that its cgroup can hand controllers on.
  if (auto settled = cgroup::SettleDaemon(cgroup::Host()); !settled) {
    fmt::print("Warning: cgroup: {}\n", settled.error().message());
  }
  InitCleanUp();
  if (auto made = manager->EnsureDefaultNetwork(); !made) return made;
  if (auto restored = manager->RestoreNetworks(); !restored) return restored;
  if (auto synced = network::SyncAllHosts(*manager); !synced) return synced;
  // Containers that outlived the previous daemon keep their published ports reserved.
  for (const auto& problem : container::AdoptListeners())
    fmt::print("Warning: {}\n", problem);
  // After the clean-up and with the networks up: what the RESTART policy brings back.
  container::ResumeRestarts();
  fmt::print("Networks are ready\n");
  std::fflush(stdout);
  if (auto w = files::Write(kPidFile, fmt::format("{}", getpid())); !w) {
    return Fail(Wrap(w.error(), "write daemon pid"));
  }
  return startServer();
}

vesk::Status Down() {
  std::vector<std::string> problems;
  bool keep_files = false;
  if (auto text = files::Read(kPidFile); !text) {
    problems.push_back(fmt::format("read pid: {}", text.error().message()));
  } else {
    std::string_view s = *text;
    const auto first = s.find_first_not_of(kWhitespace);
    s = first == std::string_view::npos
            ? std::string_view{}
            : s.substr(first, s.find_last_not_of(kWhitespace) - first + 1);
    if (auto pid = Atoi(s); !pid) {
      problems.push_back(fmt::format("parse pid: {}", pid.error().message()));
    } else if (auto stop = StopDaemon(*pid)) {
      problems.push_back(std::move(stop->message));
      // A live process that is not recognised may still be the daemon serving this socket:
      // removing its files would leave it running unreachable.
      keep_files = stop->refused_live;
    } else if (SystemStopping()) {
      // Nothing adopts the containers after a shutdown: they are stopped here, once the daemon
      // is gone (it would take their ends for crashes and start them again).
      WaitGone(static_cast<pid_t>(*pid));
      StopRunningContainers("Shutdown");
    }
  }
  if (keep_files) return Fail(Error(problems.front()));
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
  auto conn = sockDial(global::RuntimeSocket());
  if (!conn) return fail(fmt::format("error dialing socket: {}", conn.error().message()));
  constexpr std::string_view kProbe = "status";
  if (send(conn->get(), kProbe.data(), kProbe.size(), MSG_NOSIGNAL) < 0) {
    return fail(fmt::format("error sending ping: write: {}", ErrnoText(errno)));
  }
  char buf[1024];
  const ssize_t n = io::Read(conn->get(), buf, sizeof buf);
  if (n < 0) return fail(fmt::format("error sending ping: read: {}", ErrnoText(errno)));
  if (n == 0) return fail("error sending ping: EOF");
  const std::string_view reply(buf, static_cast<std::size_t>(n));
  if (reply != "ok") return fail(fmt::format("error sending status OK: response: {}", reply));
  fmt::print("OK\n");
  return {};
}

vesk::Status Doctor() {
  FdStream out(STDOUT_FILENO);
  return doctor::Report(doctor::Run(doctor::DefaultSettings()), out);
}

}  // namespace cli
}  // namespace vesk::daemon

#include "daemon/daemon.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "daemon/cleanup.h"
#include "daemon/server.h"
#include "daemon/socket.h"
#include "doctor/doctor.h"
#include "global/socket.h"
#include "network/network.h"
#include "system/process.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/quote.h"
#include "util/version.h"

namespace vesk::daemon {
namespace {

constexpr std::string_view kWhitespace = " \t\n\v\f\r";

std::string ExeLink(const std::string& proc) {
  char buf[4096];
  const ssize_t n = readlink((proc + "/exe").c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// A running veskd: the same program file as ours, or the file ours replaced when veskd was
// reinstalled while the old one ran. A pid file left by a crashed daemon may name a reused pid,
// and that stranger must never get our SIGTERM (nor a container's init, which starts as veskd).
bool IsVeskd(pid_t pid) {
  const std::string proc = fmt::format("/proc/{}", pid);
  struct stat self {
  }, other{};
  if (stat("/proc/self/exe", &self) != 0 || stat((proc + "/exe").c_str(), &other) != 0) {
    return false;
  }
  const bool same = self.st_dev == other.st_dev && self.st_ino == other.st_ino;
  const std::string ours = ExeLink("/proc/self");
  const bool replaced = !ours.empty() && ExeLink(proc) == ours + " (deleted)";
  return (same || replaced) && !system::IsContainerInit(pid);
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

// The problem of step 3 of Down, if any.
std::optional<std::string> StopDaemon(long long pid) {
  // 0 and negative numbers address process groups (-1 every process): never a daemon's pid.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) {
    return fmt::format("stop daemon: invalid pid {}", pid);
  }
  const auto id = static_cast<pid_t>(pid);
  if (kill(id, 0) != 0) return fmt::format("stop daemon: {}", ErrnoText(errno));
  if (!IsVeskd(id)) return fmt::format("stop daemon: process {} is not veskd", pid);
  if (kill(id, SIGTERM) != 0) return fmt::format("stop daemon: {}", ErrnoText(errno));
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
  // First, so every log of a start (the journal, the Windows log file) says which build ran.
  fmt::print("veskd version {}\n", Version());
  std::fflush(stdout);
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
    if (auto pid = Atoi(s); !pid) {
      problems.push_back(fmt::format("parse pid: {}", pid.error().message()));
    } else if (auto stop = StopDaemon(*pid)) {
      problems.push_back(std::move(*stop));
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
  auto conn = sockDial(global::RuntimeSocket());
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

vesk::Status Doctor() {
  FdStream out(STDOUT_FILENO);
  return doctor::Report(doctor::Run(doctor::DefaultSettings()), out);
}

}  // namespace cli
}  // namespace vesk::daemon

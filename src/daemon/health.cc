/*
 * Builds one health record by probing the live host and the control server, and prints it as a
 * JSON line on a timer. checkSystemHealth stamps the local time and then runs the five checks in a
 * fixed order. Each check turns a yes/no answer into 200 or 500 through Health. The bridge check
 * asks netlink, the forwarding check reads /proc, the NAT check runs iptables, and the socket and
 * daemon checks dial the control socket. startHeartbeat repeats sleep, check and print for ever,
 * and no state is kept between cycles.
 */
#include "daemon/health.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "daemon/socket.h"
#include "global/socket.h"
#include "network/netlink.h"
#include "util/files.h"
#include "util/gojson.h"
#include "util/io.h"
#include "util/process.h"
#include "util/utf8.h"

namespace vesk::daemon {
namespace {

// Both the connect in checkSocket and checkDaemon and, in checkDaemon, the wait for the answer are
// bounded by this one second.
constexpr std::chrono::seconds kDialWithin{1};

int Health(bool ok) {
  return ok ? kHealthy : kUnhealthy;
}

// --wait: another program holding the xtables lock must not make the chain look missing.
Result<process::Completed> IPTables(std::vector<std::string> args) {
  process::Command cmd;
  cmd.argv = {"iptables"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.argv.push_back("--wait");
  return process::Run(cmd);
}

bool IPTablesOK(std::vector<std::string> args) {
  auto done = IPTables(std::move(args));
  return done && done->ok();
}

std::string LocalClock() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  // Sixteen bytes hold the eight characters of "HH:MM:SS" plus the terminating NUL.
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

std::chrono::milliseconds Interval() {
  // The value counts only if the whole string is a positive decimal number. "250" gives 250 ms,
  // while "250ms", "0" or "-5" fall back to kHeartbeatInterval.
  if (const char* env = std::getenv("VESK_HEARTBEAT_MS"); env != nullptr && *env != '\0') {
    char* end = nullptr;
    const long ms = std::strtol(env, &end, 10);
    if (*end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
  }
  return kHeartbeatInterval;
}

}  // namespace

std::string EncodeHealth(const healthStatus& status) {
  json::Writer w(false);
  w.BeginObject();
  w.Key("time").String(status.Time);
  w.Key("bridge").Int(status.Bridge);
  w.Key("ip_forward").Int(status.IPForward);
  w.Key("nat").Int(status.NAT);
  w.Key("socket").Int(status.Socket);
  w.Key("daemon").Int(status.Daemon);
  w.EndObject();
  return w.Take();
}

int checkBridge() {
  auto link = network::netlink::LinkByName("vesk0");
  return Health(link && link->up());
}

int checkIPForward() {
  auto text = files::Read("/proc/sys/net/ipv4/ip_forward");
  return Health(text && utf8::TrimASCIISpace(*text) == "1");
}

int checkNAT() {
  // "-C VESK" without a rule is refused by current iptables; the listing decides then.
  bool chain = IPTablesOK({"-t", "nat", "-C", "VESK"});
  if (!chain) {
    auto listed = IPTables({"-t", "nat", "-S"});
    // The chain counts as present when the rule listing contains a "-N VESK" line.
    chain = listed && listed->ok() && listed->out.find("-N VESK") != std::string::npos;
  }
  // Healthy needs the chain plus jumps from both PREROUTING and OUTPUT. Because && short-circuits,
  // a missing chain skips both iptables checks.
  return Health(chain && IPTablesOK({"-t", "nat", "-C", "PREROUTING", "-j", "VESK"}) &&
                IPTablesOK({"-t", "nat", "-C", "OUTPUT", "-j", "VESK"}));
}

int checkSocket() {
  const std::string path = global::RuntimeSocket();
  struct stat st {};
  // A missing socket file is unhealthy without a dial. A file with no listener behind it fails at
  // the dial instead.
  if (stat(path.c_str(), &st) != 0) return kUnhealthy;
  return Health(sockDial(path, kDialWithin).has_value());
}

int checkDaemon() {
  auto conn = sockDial(global::RuntimeSocket(), kDialWithin);
  if (!conn) return kUnhealthy;
  // A daemon that accepts no more connections leaves this one queued: the answer is awaited no
  // longer than the dial, so the heartbeat reports it instead of hanging.
  const timeval limit{.tv_sec = kDialWithin.count(), .tv_usec = 0};
  if (setsockopt(conn->get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
    return kUnhealthy;
  }
  // The router answers the plain-text probe "ping" with "pong" before any JSON decoding. The reply
  // is taken from a single read of at most 16 bytes, with surrounding spaces trimmed.
  constexpr std::string_view kProbe = "ping";
  if (send(conn->get(), kProbe.data(), kProbe.size(), MSG_NOSIGNAL) < 0) return kUnhealthy;
  char buf[16];
  const ssize_t n = io::Read(conn->get(), buf, sizeof buf);
  if (n <= 0) return kUnhealthy;
  return Health(utf8::TrimASCIISpace(std::string_view(buf, static_cast<std::size_t>(n))) == "pong");
}

healthStatus checkSystemHealth() {
  healthStatus s;
  s.Time = LocalClock();
  s.Bridge = checkBridge();
  s.IPForward = checkIPForward();
  s.NAT = checkNAT();
  s.Socket = checkSocket();
  s.Daemon = checkDaemon();
  return s;
}

void startHeartbeat() {
  const auto interval = Interval();
  for (;;) {
    // The sleep comes before the first check, so the first line appears one interval after start.
    std::this_thread::sleep_for(interval);
    const std::string line = EncodeHealth(checkSystemHealth()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
}

}  // namespace vesk::daemon

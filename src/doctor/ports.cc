// Port 53 on each bridge's address, where the network's DNS server must listen: free, or held
// by our own daemon. A binding attempt answers "free or not" exactly as the DNS server's own
// start would; the holder of a taken port is found through the socket tables under /proc.
#include <arpa/inet.h>
#include <fmt/ranges.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "doctor/checks.h"
#include "util/dir.h"
#include "util/fd.h"
#include "util/files.h"

namespace vesk::doctor {
namespace {

// kNoAddress means no interface holds the address, which the check reads as a bridge not yet up.
// kError covers an unparsable address and any other failure.
enum class Bind { kFree, kTaken, kNoAddress, kError };

Bind TryBind(const std::string& address, int type) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return Bind::kError;
  Fd fd(socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Bind::kError;
  // A successful bind here means the DNS server's own bind on that address and port would succeed
  // too.
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return Bind::kFree;
  if (errno == EADDRINUSE) return Bind::kTaken;
  if (errno == EADDRNOTAVAIL) return Bind::kNoAddress;
  return Bind::kError;
}

// The socket inodes bound to address:53 (or to every address, port 53) in a /proc/net table.
std::vector<std::string> Inodes(const std::string& table, const std::string& address, bool tcp) {
  std::vector<std::string> out;
  in_addr a{};
  if (inet_pton(AF_INET, address.c_str(), &a) != 1) return out;
  // The table prints the address as the hexadecimal of its 32-bit value in host order.
  const std::string exact = fmt::format("{:08X}:0035", a.s_addr);
  auto text = files::Read(table);
  if (!text) return out;
  std::istringstream lines(*text);
  std::string line;
  std::getline(lines, line);  // header
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
    if (!(f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
          inode))
      continue;
    // State 0A is a listening TCP socket. UDP rows are matched by address alone.
    if (tcp && state != "0A") continue;  // listeners only
    if (local == exact || local == "00000000:0035") out.push_back(inode);
  }
  return out;
}

struct Holder {
  pid_t pid = 0;
  std::string comm;
};

std::optional<Holder> FindHolder(const std::string& proc, const std::vector<std::string>& inodes) {
  // Walks every numeric /proc entry and reads each fd link, looking for socket:[inode]. The first
  // process found wins.
  if (inodes.empty()) return std::nullopt;
  auto pids = files::ListDir(proc);
  if (!pids) return std::nullopt;
  std::optional<Holder> found;
  for (const auto& e : *pids) {
    const std::string& pid = e.name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string fds = proc + "/" + pid + "/fd";
    auto fd_entries = files::ListDir(fds);
    // Fd directories that cannot be listed, such as other users' processes when not run as root,
    // are skipped, so the holder may stay unknown.
    if (!fd_entries) continue;
    for (const auto& f : *fd_entries) {
      char buf[64];
      // A longer target is cut to 63 bytes and then fails to match.
      const ssize_t n = readlink((fds + "/" + f.name).c_str(), buf, sizeof buf - 1);
      if (n <= 0) continue;
      const std::string target(buf, static_cast<std::size_t>(n));
      for (const auto& inode : inodes) {
        if (target == "socket:[" + inode + "]") {
          auto comm = files::Read(proc + "/" + pid + "/comm");
          std::string name = comm ? *comm : "";
          while (!name.empty() && name.back() == '\n')
            name.pop_back();
          found = Holder{static_cast<pid_t>(std::stoi(pid)), name};
        }
      }
      if (found) break;
    }
    if (found) break;
  }
  return found;
}

}  // namespace

Check CheckPort53(const Context& c) {
  const std::string name = "port 53";
  std::vector<std::string> ours, free;
  for (const auto& net : c.networks) {
    // A network without a gateway address has nothing to probe.
    if (net.gateway.empty()) continue;
    for (const auto& [type, proto] :
         {std::pair{SOCK_DGRAM, "udp"}, std::pair{SOCK_STREAM, "tcp"}}) {
      const std::string where = fmt::format("{}:53/{}", net.gateway, proto);
      switch (TryBind(net.gateway, type)) {
        case Bind::kNoAddress:  // no bridge: the bridges check tells
        case Bind::kError:
          break;
        case Bind::kFree:
          free.push_back(where);
          break;
        case Bind::kTaken: {
          const bool tcp = type == SOCK_STREAM;
          const auto holder = FindHolder(
              c.settings.proc, Inodes(c.settings.proc + "/net/" + proto, net.gateway, tcp));
          // A port counts as ours only when its holder's pid equals daemon_pid. Any other holder,
          // or an unknown one, ends the check at once with FAIL.
          if (holder && c.daemon_pid && holder->pid == *c.daemon_pid) {
            ours.push_back(where);
            break;
          }
          const std::string who = holder ? fmt::format("pid {} ({})", holder->pid, holder->comm)
                                         : std::string("another program");
          return Failed(name, fmt::format("{} (network {}) is held by {}", where, net.name, who),
                        "stop that program or make it listen elsewhere: the network's DNS server "
                        "needs port 53 on the bridge address");
        }
      }
    }
  }
  // A foreign holder has already failed above. A free port while the daemon runs fails here, since
  // its DNS server is not serving. Otherwise the result is OK, naming ports held by veskd before
  // free ones.
  if (c.daemon_running && !free.empty()) {
    return Failed(name, fmt::format("nothing serves DNS on {} although the daemon runs", free[0]),
                  "restart the daemon (veskd down, then veskd up) so it starts the DNS server");
  }
  if (ours.empty() && free.empty()) return Ok(name, "no bridge address to check yet");
  if (!ours.empty()) return Ok(name, fmt::format("held by veskd on {}", fmt::join(ours, ", ")));
  return Ok(name, fmt::format("free on {}", fmt::join(free, ", ")));
}

}  // namespace vesk::doctor

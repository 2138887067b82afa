#include "network/ip_command.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <net/if.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include "network/netlink.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/process.h"

namespace vesk::network::ipcmd {
namespace {

// A failed change is explained by what the tool printed; an exit without output by its status.
Status Finish(const process::Completed& done) {
  if (done.ok()) return {};
  std::string text = done.out;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  if (text.empty()) return Fail(done.ExitError());
  return Fail(Error(std::move(text)));
}

Status RunCombined(std::vector<std::string> argv) {
  process::Command cmd;
  cmd.argv = std::move(argv);
  cmd.capture = process::Capture::kCombined;
  auto done = process::Run(cmd);
  if (!done) return Fail(done.error());
  return Finish(*done);
}

}  // namespace

Result<std::string> RouteShow4() {
  return process::Output({"ip", "-4", "route", "show"});
}

bool LinkShow(const std::string& name) {
  process::Command cmd;
  cmd.argv = {"ip", "link", "show", name};
  auto done = process::Run(cmd);
  return done && done->ok();
}

bool LinkDel(const std::string& name) {
  // A name the kernel knows no link by needs no command (a stop's host end usually went with the
  // container's namespace); only its "no such device" counts as absent. A link that is there is
  // deleted through the netlink client, and the command runs only when that fails.
  if (if_nametoindex(name.c_str()) == 0 && errno == ENODEV) return false;
  if (auto link = netlink::LinkByName(name); link && netlink::DeleteLink(*link)) return true;
  process::Command cmd;
  cmd.argv = {"ip", "link", "del", name};
  auto done = process::Run(cmd);
  return done && done->ok();
}

namespace {

// Whether the kernel may hold a neighbour entry for the address on the device: false only when
// its IPv4 neighbour table (/proc/net/arp, this namespace's) was read and lists none.
bool MayHaveNeighbour(const std::string& ip, const std::string& dev) {
  auto table = files::Read("/proc/net/arp");
  if (!table) return true;
  // "IP address  HW type  Flags  HW address  Mask  Device" after a heading line.
  std::istringstream lines(*table);
  std::string line;
  if (!std::getline(lines, line) || !line.starts_with("IP address")) return true;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string field; fields >> field;)
      f.push_back(std::move(field));
    if (f.size() != 6) return true;
    if (f[0] == ip && f[5] == dev) return true;
  }
  return false;
}

}  // namespace

void NeighDel(const std::string& ip, const std::string& dev) {
  // Usually there is none to forget, and then the command would do nothing but fail.
  if (!MayHaveNeighbour(ip, dev)) return;
  process::Command cmd;
  cmd.argv = {"ip", "neigh", "del", ip, "dev", dev};
  IgnoreError(process::Run(cmd), "a neighbour entry that is not there is no failure");
}

std::vector<std::string> BridgePorts(const std::string& bridge) {
  std::vector<std::string> names;
  auto out = process::Output({"ip", "-o", "link", "show", "master", bridge});
  if (!out) return names;
  // "12: vabcdefgh@if11: <BROADCAST,...> ...": the name ends at "@" (a veth's peer) or ":".
  for (std::size_t at = 0; at < out->size();) {
    auto end = out->find('\n', at);
    if (end == std::string::npos) end = out->size();
    const std::string_view line = std::string_view(*out).substr(at, end - at);
    at = end + 1;
    const auto start = line.find(": ");
    if (start == std::string_view::npos) continue;
    const std::string_view rest = line.substr(start + 2);
    const auto stop = rest.find_first_of("@:");
    if (stop != std::string_view::npos && stop > 0) names.emplace_back(rest.substr(0, stop));
  }
  return names;
}

Status AddVethPair(const std::string& name, const std::string& peer, const std::string& peer_mac) {
  std::vector<std::string> argv = {"ip", "link", "add", name, "type", "veth", "peer", "name", peer};
  if (!peer_mac.empty()) argv.insert(argv.end(), {"address", peer_mac});
  return RunCombined(std::move(argv));
}

Status SetMaster(const std::string& name, const std::string& bridge) {
  return RunCombined({"ip", "link", "set", name, "master", bridge});
}

Status SetUp(const std::string& name) {
  return RunCombined({"ip", "link", "set", name, "up"});
}

Status SetNetns(const std::string& name, int pid) {
  return RunCombined({"ip", "link", "set", name, "netns", std::to_string(pid)});
}

Status InNetns(int pid, const std::vector<std::string>& ipArgs) {
  // A child inherits the network namespace of the thread that starts it: a thread of our own
  // joins the process's namespace and starts `ip` there, saving nsenter's own start. Only what
  // `ip` itself answers is taken from that way; when the namespace cannot be joined or `ip`
  // cannot be started, nsenter runs and speaks for itself as before.
  std::vector<std::string> ip = {"ip"};
  ip.insert(ip.end(), ipArgs.begin(), ipArgs.end());
  std::optional<Status> direct;
  try {
    std::thread([&] {
      Fd ns(open(fmt::format("/proc/{}/ns/net", pid).c_str(), O_RDONLY | O_CLOEXEC));
      if (!ns.valid() || setns(ns.get(), CLONE_NEWNET) != 0) return;
      process::Command cmd;
      cmd.argv = ip;
      cmd.capture = process::Capture::kCombined;
      auto done = process::Run(cmd);
      if (done) direct = Finish(*done);
    }).join();
  } catch (const std::system_error&) {
  }
  if (direct) return *direct;
  std::vector<std::string> argv = {"nsenter", "-t", std::to_string(pid), "-n"};
  argv.insert(argv.end(), ip.begin(), ip.end());
  return RunCombined(std::move(argv));
}

bool RunInNetns(int pid, const std::function<bool()>& fn) {
  bool done = false;
  try {
    std::thread([&] {
      Fd ns(open(fmt::format("/proc/{}/ns/net", pid).c_str(), O_RDONLY | O_CLOEXEC));
      if (!ns.valid() || setns(ns.get(), CLONE_NEWNET) != 0) return;
      done = fn();
    }).join();
  } catch (const std::system_error&) {
  }
  return done;
}

Result<Fd> NewNetns() {
  Fd ns;
  int err = 0;
  try {
    std::thread([&] {
      if (unshare(CLONE_NEWNET) != 0) {
        err = errno;
        return;
      }
      ns.reset(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
      if (!ns.valid()) err = errno;
    }).join();
  } catch (const std::system_error& e) {
    err = e.code().value();
  }
  if (!ns.valid()) return Fail(SysError("unshare", "network namespace", err));
  return ns;
}

std::vector<std::string> ExecArgv(int pid, const std::vector<std::string>& cmd) {
  // -r and -w: the target's root and working directory. Entering the mount namespace alone
  // gives the namespace's root, which is the host's when the daemon itself runs chrooted.
  std::vector<std::string> argv = {
      "nsenter", "-t", std::to_string(pid), "-m", "-u", "-i", "-n", "-p", "-r", "-w", "--"};
  argv.insert(argv.end(), cmd.begin(), cmd.end());
  return argv;
}

std::vector<std::string> ExecArgvAs(int pid, std::int64_t uid, std::int64_t gid,
                                    const std::vector<std::string>& cmd) {
  std::vector<std::string> argv = ExecArgv(pid, cmd);
  const auto at = std::find(argv.begin(), argv.end(), "--");
  argv.insert(at, {"-S", std::to_string(uid), "-G", std::to_string(gid)});
  return argv;
}

}  // namespace vesk::network::ipcmd

// The floor of a container start and stop: the steps `vesk up` and `vesk down` must take, done by
// a minimal program with nothing around them (no request, no files, no waits). Run inside the
// test sandbox; prints one line per run with the time of each step in milliseconds.
//   up:   overlay mount, clone3 into five new namespaces + exec, veth pair on a bridge, the pair's
//         end moved in and given address and route from inside (nsenter), one DNAT rule;
//   down: SIGTERM to a process that exits on it and its reap, DNAT rule removed, lazy unmount,
//         directories removed.
// Usage: vesk_runtime_floor IMAGE_DIR RUNS
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "util/files.h"
#include "util/process.h"

namespace {

using Clock = std::chrono::steady_clock;

bool Run(std::vector<std::string> argv) {
  vesk::process::Command cmd;
  cmd.argv = std::move(argv);
  auto done = vesk::process::Run(cmd);
  if (!done || !done->ok()) {
    fmt::print(stderr, "floor: command failed\n");
    return false;
  }
  return true;
}

class Steps {
 public:
  void Mark(const char* name) {
    const auto now = Clock::now();
    line_ += fmt::format(" {}={:.1f}", name,
                         std::chrono::duration<double, std::milli>(now - last_).count());
    last_ = now;
  }
  double Total() const {
    return std::chrono::duration<double, std::milli>(Clock::now() - first_).count();
  }
  const std::string& line() const { return line_; }

 private:
  Clock::time_point first_ = Clock::now(), last_ = first_;
  std::string line_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fmt::print(stderr, "usage: vesk_runtime_floor IMAGE_DIR RUNS\n");
    return 2;
  }
  const std::string image = argv[1];
  const int runs = std::stoi(argv[2]);
  if (!Run({"ip", "link", "add", "floor0", "type", "bridge"}) ||
      !Run({"ip", "addr", "add", "10.99.0.1/24", "dev", "floor0"}) ||
      !Run({"ip", "link", "set", "floor0", "up"}) ||
      !Run({"iptables", "-t", "nat", "-N", "FLOOR"})) {
    return 1;
  }
  for (int i = 0; i < runs; ++i) {
    const std::string root = fmt::format("/var/lib/vesk/floor/{}", i);
    for (const char* d : {"/upper", "/work", "/merged"})
      (void)vesk::files::MkdirAll(root + d);
    const std::string host = fmt::format("vf{}", i), peer = fmt::format("ef{}", i);
    const std::string ip = fmt::format("10.99.0.{}", 2 + i % 200);

    Steps up;
    const std::string options =
        fmt::format("lowerdir={},upperdir={}/upper,workdir={}/work", image, root, root);
    if (mount("overlay", (root + "/merged").c_str(), "overlay", 0, options.c_str()) != 0) return 1;
    up.Mark("overlay");

    int pidfd = -1;
    clone_args args{};
    args.flags =
        CLONE_PIDFD | CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWNET;
    args.pidfd = reinterpret_cast<std::uint64_t>(&pidfd);
    args.exit_signal = SIGCHLD;
    const long pid = syscall(SYS_clone3, &args, sizeof args);
    if (pid == 0) {
      // A process 1 that ends on SIGTERM, as the benchmark's container script does.
      execl("/bin/sh", "sh", "-c", "trap 'exit 143' TERM; while :; do sleep 0.05; done", nullptr);
      _exit(127);
    }
    if (pid < 0) return 1;
    up.Mark("clone+exec");

    const std::string p = std::to_string(pid);
    if (!Run({"ip", "link", "add", host, "type", "veth", "peer", "name", peer}) ||
        !Run({"ip", "link", "set", host, "master", "floor0"}) ||
        !Run({"ip", "link", "set", host, "up"})) {
      return 1;
    }
    up.Mark("veth");
    if (!Run({"ip", "link", "set", peer, "netns", p}) ||
        !Run({"nsenter", "-t", p, "-n", "ip", "addr", "add", ip + "/24", "dev", peer}) ||
        !Run({"nsenter", "-t", p, "-n", "ip", "link", "set", peer, "up"}) ||
        !Run({"nsenter", "-t", p, "-n", "ip", "link", "set", "lo", "up"}) ||
        !Run({"nsenter", "-t", p, "-n", "ip", "route", "add", "default", "via", "10.99.0.1"})) {
      return 1;
    }
    up.Mark("move+address+route");
    const std::vector<std::string> rule = {"-p", "tcp",  "--dport",          "8080",
                                           "-j", "DNAT", "--to-destination", ip + ":80"};
    std::vector<std::string> add = {"iptables", "-t", "nat", "-A", "FLOOR"};
    add.insert(add.end(), rule.begin(), rule.end());
    if (!Run(add)) return 1;
    up.Mark("dnat");
    const double up_ms = up.Total();

    // Let the shell install its trap before it is asked to stop.
    usleep(100000);
    Steps down;
    syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0);
    siginfo_t info{};
    waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED);
    close(pidfd);
    down.Mark("term+wait");
    std::vector<std::string> del = {"iptables", "-t", "nat", "-D", "FLOOR"};
    del.insert(del.end(), rule.begin(), rule.end());
    if (!Run(del)) return 1;
    down.Mark("dnat");
    umount2((root + "/merged").c_str(), MNT_DETACH);
    (void)vesk::files::RemoveAll(root);
    down.Mark("umount+rm");
    fmt::print("run {} up {:.1f} ms [{} ] down {:.1f} ms [{} ]\n", i, up_ms, up.line(),
               down.Total(), down.line());
    std::fflush(stdout);
  }
  return 0;
}

// The kernel features a container needs, tried for real rather than read from configuration:
// an overlay mount in a temporary directory beside the image store, and a bridge, a veth pair and
// the nat and filter tables with the conntrack match inside a network namespace made for the
// probe (a thread of its own enters it, so neither the host nor the caller's thread sees it).
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <thread>

#include "doctor/checks.h"
#include "network/netlink.h"
#include "util/files.h"
#include "util/process.h"

namespace vesk::doctor {
namespace {

// This fix is shared by the probes that need root. Without root each kernel check is a WARN, never
// a FAIL.
constexpr std::string_view kRootFix = "run the check as root (sudo veskd doctor)";

// Keeps the text before the first newline, so a multi-line stderr fits on one report line.
std::string FirstLine(std::string_view text) {
  const auto nl = text.find('\n');
  return std::string(nl == std::string_view::npos ? text : text.substr(0, nl));
}

// Runs fn on a new thread inside a new network namespace; the namespace dies with the thread.
Status InNewNetns(const std::function<Status()>& fn) {
  Status result;
  std::thread t([&] {
    // unshare(CLONE_NEWNET) moves only the calling thread into the new namespace. That is why the
    // probe runs on a thread of its own while the caller's thread stays in the host namespace.
    if (unshare(CLONE_NEWNET) != 0) {
      result = Fail(SysError("unshare", "network namespace", errno));
      return;
    }
    result = fn();
  });
  // join waits for the probe and makes its write to result visible here, so result is read only
  // after the thread has finished.
  t.join();
  return result;
}

Status IPTables(std::vector<std::string> args) {
  process::Command cmd;
  // --wait makes iptables wait for the xtables lock instead of failing when another iptables run
  // holds it.
  cmd.argv = {"iptables", "--wait"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.timeout = std::chrono::seconds(10);
  auto done = process::Run(cmd);
  if (!done) return Fail(done.error());
  if (!done->ok()) {
    const std::string why = FirstLine(done->err);
    // In both callers args[1] is the table name, so the error reads "iptables nat: ...". Callers
    // must therefore pass at least two arguments. When stderr is empty, the exit status explains
    // the failure instead.
    return Fail(
        Errorf("iptables {}: {}", args[1], why.empty() ? done->ExitError().message() : why));
  }
  return {};
}

}  // namespace

Check CheckOverlay(const Context& c) {
  const std::string name = "kernel overlay";
  if (geteuid() != 0) return Warn(name, "not checked without root", std::string(kRootFix));
  const std::string base = NearestExisting(c.settings.state_dir);
  // The separator is skipped when base is "/", so no double slash appears. mkdtemp replaces the
  // six X's in place, which is why dir's own buffer is passed.
  std::string dir = base + (base.ends_with('/') ? "" : "/") + ".doctor-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    return Failed(name, SysError("mkdtemp", dir, errno).message(),
                  fmt::format("make {} writable for root", base));
  }
  const std::string merged = dir + "/merged";
  for (const char* sub : {"/lower", "/upper", "/work", "/merged"}) {
    // Errors from making the directories are ignored: if a subdirectory is missing, the mount
    // fails and its errno is reported.
    IgnoreError(files::MkdirAll(dir + sub), "the mount below fails and says why");
  }
  const std::string options =
      fmt::format("lowerdir={0}/lower,upperdir={0}/upper,workdir={0}/work", dir);
  const int rc = mount("overlay", merged.c_str(), "overlay", 0, options.c_str());
  // errno is saved at once, because umount2 and the removal below can overwrite it.
  const int err = errno;
  if (rc == 0) umount2(merged.c_str(), MNT_DETACH);
  IgnoreError(files::RemoveAll(dir), "a temporary directory; removal is best effort");
  if (rc != 0) {
    return Failed(name, fmt::format("overlay mount on {} failed: {}", base, ErrnoText(err)),
                  "load the overlay module (modprobe overlay) and keep /var/lib/vesk on a file "
                  "system overlay accepts as upper layer, such as ext4, xfs or tmpfs");
  }
  return Ok(name, fmt::format("overlay mounts work on {}", base));
}

Check CheckNetworkKernel(const Context&) {
  const std::string name = "kernel network";
  if (geteuid() != 0) return Warn(name, "not checked without root", std::string(kRootFix));
  auto probe = InNewNetns([]() -> Status {
    if (auto made = network::netlink::AddBridge("doctor-br", 1500); !made) {
      return Fail(Wrap(made.error(), "bridge"));
    }
    if (auto made = network::netlink::AddVeth("doctor-a", "doctor-b"); !made) {
      return Fail(Wrap(made.error(), "veth"));
    }
    auto bridge = network::netlink::LinkByName("doctor-br");
    auto end = network::netlink::LinkByName("doctor-a");
    if (!bridge || !end) return Fail(Error("bridge: link not found after creation"));
    if (auto port = network::netlink::SetMaster(*end, *bridge); !port) {
      return Fail(Wrap(port.error(), "bridge port"));
    }
    return network::netlink::SetUp(*bridge);
  });
  if (!probe) {
    return Failed(name, probe.error().message(),
                  "use a kernel with network namespaces, bridges and veth pairs (modprobe bridge "
                  "veth)");
  }
  return Ok(name, "network namespaces, bridges and veth pairs work");
}

Check CheckNetfilter(const Context&) {
  const std::string name = "kernel netfilter";
  if (geteuid() != 0) return Warn(name, "not checked without root", std::string(kRootFix));
  auto probe = InNewNetns([]() -> Status {
    // Listing the nat table exercises it. Appending a conntrack rule to INPUT exercises the filter
    // table and the conntrack match. Both happen inside the probe's namespace.
    if (auto nat = IPTables({"-t", "nat", "-S"}); !nat) return nat;
    return IPTables({"-t", "filter", "-A", "INPUT", "-m", "conntrack", "--ctstate",
                     "RELATED,ESTABLISHED", "-j", "ACCEPT"});
  });
  if (!probe) {
    return Failed(name, probe.error().message(),
                  "install iptables and load the modules iptable_nat, iptable_filter and "
                  "xt_conntrack (modprobe iptable_nat iptable_filter xt_conntrack)");
  }
  return Ok(name, "nat and filter tables and the conntrack match work");
}

}  // namespace vesk::doctor

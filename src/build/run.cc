// RUN: the command in new mount, UTS, IPC, PID and network namespaces, its root an overlay whose
// lower layer is the stage's tree, through the container init of this runtime. The overlay is
// mounted in the daemon's namespace for the step only and detached however the step ends (a
// daemon killed meanwhile leaves it to CleanLeftovers at its next start). The step's network
// namespace is on the default network with its DNS, as a container's (build/step_network.h).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include "build/apply.h"
#include "build/copy.h"
#include "build/step_network.h"
#include "build/steps.h"
#include "container/init.h"
#include "container/init_process.h"
#include "resources/devices.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/io.h"

namespace vesk::build {
namespace {

// Lines of a failed step's output shown again with its status.
constexpr std::size_t kLastLines = 10;
constexpr const char* kDefaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

class Mounted {
 public:
  explicit Mounted(std::string at) : at_(std::move(at)) {}
  ~Mounted() { (void)umount2(at_.c_str(), MNT_DETACH); }
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;

 private:
  std::string at_;
};

// The program of argv[0] in the root, looked for along PATH when it names no path.
std::string Program(const std::string& root, const std::string& name, const std::string& path) {
  if (name.find('/') != std::string::npos) return name;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t colon = path.find(':', start);
    const std::string dir = path.substr(start, colon - start);
    start = colon == std::string::npos ? path.size() + 1 : colon + 1;
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    struct stat st {};
    if (lstat((root + candidate).c_str(), &st) == 0) return candidate;
  }
  return name;
}

// Keeps the last lines of what a step wrote.
class Tail {
 public:
  void Feed(std::string_view text) {
    for (char c : text) {
      if (c == '\n') {
        Push();
      } else {
        cur_ += c;
      }
    }
  }
  std::string Text() {
    Push();
    std::string out;
    for (const auto& l : lines_)
      out += "  " + l + "\n";
    return out;
  }

 private:
  void Push() {
    if (cur_.empty()) return;
    lines_.push_back(std::move(cur_));
    cur_.clear();
    if (lines_.size() > kLastLines) lines_.pop_front();
  }
  std::deque<std::string> lines_;
  std::string cur_;
};

}  // namespace

Status RunStep(const std::string& tree, const std::string& scratch, const Config& config,
               const std::vector<std::string>& argv, Stream& out) {
  if (argv.empty()) return Fail(Error("RUN needs a command"));
  const std::string upper = scratch + "/upper", work = scratch + "/work",
                    merged = scratch + "/merged";
  if (auto removed = files::RemoveAll(scratch); !removed) return removed;
  for (const auto& d : {scratch, upper, work, merged}) {
    if (mkdir(d.c_str(), 0755) != 0) return Fail(SysError("mkdir", d, errno));
  }
  const std::string options = fmt::format("lowerdir={},upperdir={},workdir={}", tree, upper, work);
  if (mount("overlay", merged.c_str(), "overlay", 0, options.c_str()) != 0) {
    return Fail(SysError("mount overlay", merged, errno));
  }
  Status result = [&]() -> Status {
    Mounted mounted(merged);
    // What the runtime adds for the step and takes away again.
    std::set<std::string> skip = {".pivot_root"};
    struct stat st {};
    for (const char* own : {"proc", "dev"}) {
      if (lstat((tree + "/" + own).c_str(), &st) != 0) skip.insert(own);
    }
    if (auto made = files::MkdirAll(merged + "/proc"); !made) return made;
    resources::DeviceManager devices(merged);
    if (auto made = devices.CreateAll(); !made) return Fail(Wrap(made.error(), "devices"));
    for (const auto& d : resources::DefaultDevices())
      skip.insert(d.Path.substr(1));
    for (const char* link : {"dev/fd", "dev/stdin", "dev/stdout", "dev/stderr"})
      skip.insert(link);
    auto network = StepNetwork::Join();
    if (!network) return Fail(network.error());
    if (auto resolver = (*network)->ProvideResolver(merged, scratch, skip); !resolver) {
      return Fail(Wrap(resolver.error(), "resolver"));
    }

    container::InitPlan plan;
    plan.rootfs = merged;
    plan.workdir = config.working_dir;
    plan.env = config.env;
    if (!config.Env("PATH")) plan.env.push_back(std::string("PATH=") + kDefaultPath);
    if (!config.user.empty()) {
      auto ids = ResolveOwner(merged, config.user);
      if (!ids) return Fail(ids.error());
      plan.run_uid = static_cast<int>(ids->first);
      plan.run_gid = static_cast<int>(ids->second);
    }
    if (!config.Env("HOME")) plan.env.push_back(plan.run_uid > 0 ? "HOME=/" : "HOME=/root");
    plan.command = argv;
    plan.command[0] = Program(merged, argv[0], config.Env("PATH").value_or(kDefaultPath));
    plan.run_command = true;

    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) return Fail(SysError("pipe", "", errno));
    Fd read_end(pipefd[0]), write_end(pipefd[1]);
    container::InitCommand cmd;
    cmd.argv = {"./container_init.sh"};
    cmd.argv.insert(cmd.argv.end(), plan.command.begin(), plan.command.end());
    std::string env_text;
    for (const auto& e : plan.env)
      env_text += (env_text.empty() ? "" : "\n") + e;
    std::vector<std::string> extra = {"_VESK_INIT=1",
                                      "VESK_ROOTFS=" + merged,
                                      "_VESK_ENV=" + env_text,
                                      std::string(container::kRunCommandMarker) + "=1",
                                      fmt::format("VESK_UID={}", plan.run_uid),
                                      fmt::format("VESK_GID={}", plan.run_gid)};
    if (!plan.workdir.empty()) extra.push_back("VESK_WORKDIR=" + plan.workdir);
    cmd.env = container::InheritedEnvironment(extra);
    cmd.output_fd = write_end.get();
    cmd.enter_root = plan;
    cmd.netns_fd = (*network)->netns_fd();
    auto child = container::InitProcess::Start(cmd);
    if (!child) return Fail(child.error());
    write_end = Fd();
    Tail tail;
    char buf[16 * 1024];
    // A client that leaves ends the step: nobody waits for the image any more.
    const int peer = out.PeerFd();
    bool left = false;
    for (;;) {
      pollfd p[2] = {{read_end.get(), POLLIN, 0}, {peer, POLLRDHUP, 0}};
      if (poll(p, peer >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        return Fail(SysError("poll", "", errno));
      }
      if (peer >= 0 && (p[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        left = true;
        IgnoreError(child->Signal(SIGKILL), "it may have ended already");
        break;
      }
      if (p[0].revents == 0) continue;
      const ssize_t n = io::Read(read_end.get(), buf, sizeof buf);
      if (n <= 0) break;
      const std::string_view chunk(buf, static_cast<std::size_t>(n));
      out.Write(chunk);
      tail.Feed(chunk);
    }
    auto ended = child->Wait();
    if (left) return Fail(Error("the client left; the step was ended"));
    if (!ended) return Fail(ended.error());
    if (!ended->ok()) {
      out.Print("The step failed; the last lines of its output:\n{}", tail.Text());
      return Fail(Errorf("the command ended with {}", ended->Text()));
    }
    return ApplyUpper(upper, tree, skip);
  }();
  IgnoreError(files::RemoveAll(scratch), "the step's scratch directory is its own");
  return result;
}

}  // namespace vesk::build

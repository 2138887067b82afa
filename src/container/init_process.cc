#include "container/init_process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "container/init_child.h"
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "container/setup.h"
#include "util/io.h"
#include "util/limits.h"
#include "util/process.h"

extern char** environ;

namespace vesk::container {
namespace {

std::vector<char*> Pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items)
    out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Reports a failure before the exec to the parent through the pipe and ends the child; only
// async-signal-safe calls. Like everything the clone runs, not declared [[noreturn]] and not
// ending in a call to such a function: AddressSanitizer checks the thread's stack before those
// calls, and the clone runs on a stack of its own. Its value is the child's status, should the
// process ever outlive the call.
int ChildFail(int report_fd, int err) {
  const ssize_t ignored = write(report_fd, &err, sizeof err);
  (void)ignored;
  syscall(SYS_exit_group, 127);
  return 127;
}

// Marks every descriptor above standard error close-on-exec, so the container's process starts
// with exactly 0, 1 and 2 whatever the daemon holds (inherited at its start, or opened by another
// thread without close-on-exec). The report pipe stays usable until the exec closes it. Only
// async-signal-safe calls: this runs in the child of a multithreaded process.
void KeepOnlyStreams(int report_fd) {
  if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: one descriptor at a time, up to the limit.
  rlimit limit{};
  const rlim_t top = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                         ? limit.rlim_cur
                         : 65536;
  for (rlim_t fd = 3; fd < top; ++fd) {
    if (static_cast<int>(fd) != report_fd) fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
}

}  // namespace

std::string ExitState::Text() const {
  if (signal == 0) return fmt::format("exit status {}", code);
  return "signal: " + process::SignalText(signal) + (core_dumped ? " (core dumped)" : "");
}

std::vector<std::string> InheritedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    env.emplace_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

InitCommand BuildCommand(const Container& c, int output_fd) {
  std::string env;
  for (const auto& e : buildEnv(c))
    env += (env.empty() ? "" : "\n") + e;
  std::vector<std::string> extra = {"_VESK_INIT=1", "VESK_ROOTFS=" + c.Rootfs + "/merged",
                                    "_VESK_ENV=" + env};
  if (!c.Workdir.empty()) extra.push_back("VESK_WORKDIR=" + c.Workdir);
  if (c.Init) extra.push_back(std::string(kInitChildMarker) + "=1");
  InitPlan account;
  if (!c.User.empty()) {
    account.set_user = true;
    account.uid = static_cast<unsigned>(c.UID);
    account.gid = static_cast<unsigned>(c.GID);
    for (const auto g : c.Groups)
      account.groups.push_back(static_cast<unsigned>(g));
    extra.push_back(std::string(kInitUser) + "=" + UserText(account));
  }
  InitCommand cmd;
  cmd.argv = {"./container_init.sh"};
  cmd.argv.insert(cmd.argv.end(), c.Cmd.begin(), c.Cmd.end());
  cmd.env = InheritedEnvironment(extra);
  cmd.output_fd = output_fd;
  if (c.Netns) cmd.netns_fd = c.Netns->get();
  // An init that stays process 1 forks, which the clone sharing the daemon's memory must not:
  // that one is veskd executed with the marker.
  if (!c.Init) {
    account.rootfs = c.Rootfs + "/merged";
    account.workdir = c.Workdir;
    account.env = ScriptEnvironment(env, cmd.env);
    account.command = c.Cmd;
    cmd.enter_root = std::move(account);
  }
  return cmd;
}

namespace {

// What the child needs, all prepared before the clone.
struct ChildArgs {
  const char* program;
  char** argv;
  char** envp;
  int devnull;
  int input_fd;
  int output_fd;
  int extra_fd;
  int report_fd;
  int netns_fd;
  const int* cgroups;  // cgroup.procs files to join, ncgroups of them
  std::size_t ncgroups;
  const PreparedInit* init;  // the steps to take instead of executing program, or null
  const rlimit* nofile;      // the open-file limit the daemon started with, or null
};

// The child's side of the start. It shares the daemon's memory (CLONE_VM) until its exec, on a
// stack of its own, with every signal blocked: only async-signal-safe calls, and nothing written
// but its own stack.
int ChildMain(void* raw) {
  const auto& a = *static_cast<const ChildArgs*>(raw);
  for (std::size_t i = 0; i < a.ncgroups; ++i) {
    if (write(a.cgroups[i], "0", 1) != 1) return ChildFail(a.report_fd, errno);
  }
  if (a.netns_fd >= 0 && setns(a.netns_fd, CLONE_NEWNET) != 0) return ChildFail(a.report_fd, errno);
  // The daemon ignores SIGPIPE and may block signals; the container starts with defaults. The
  // handlers are the child's own copy (no CLONE_SIGHAND), so the daemon's stay as they are.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (dup2(a.input_fd >= 0 ? a.input_fd : a.devnull, STDIN_FILENO) < 0) {
    return ChildFail(a.report_fd, errno);
  }
  if (a.output_fd >= 0) {
    if (dup2(a.output_fd, STDOUT_FILENO) < 0 || dup2(a.output_fd, STDERR_FILENO) < 0) {
      return ChildFail(a.report_fd, errno);
    }
  }
  int report = a.report_fd;
  int extra = -1;
  if (a.extra_fd >= 0) {
    // The report pipe and the descriptor handed on may be 3 themselves: both move above it
    // first (copies in the child's own table; the daemon's stays as it is).
    report = fcntl(a.report_fd, F_DUPFD_CLOEXEC, 4);
    if (report < 0) return ChildFail(a.report_fd, errno);
    extra = fcntl(a.extra_fd, F_DUPFD_CLOEXEC, 4);
    if (extra < 0) return ChildFail(report, errno);
  }
  KeepOnlyStreams(report);
  if (extra >= 0 && dup2(extra, 3) < 0) return ChildFail(report, errno);
  // The daemon's unit shields it from the out-of-memory killer; the container is the user's
  // workload and goes back to the ordinary score, which needs no privilege.
  if (const int adj = open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC); adj >= 0) {
    const ssize_t ignored = write(adj, "0\n", 2);
    (void)ignored;
    close(adj);
  }
  // The daemon's own raised limit is not the container's: programs using select() break above
  // 1024 descriptors.
  if (a.nofile != nullptr && setrlimit(RLIMIT_NOFILE, a.nofile) != 0) {
    return ChildFail(report, errno);
  }
  // From here a failure is the init's own: it ends the process with its line on standard error
  // and status 2, which the daemon sees as the process's end, as it would from a started init.
  if (a.init != nullptr) {
    a.init->Run();
    return ChildFail(report, errno);  // not reached: the steps end in an exec or the end
  }
  execve(a.program, a.argv, a.envp);
  return ChildFail(report, errno);
}

// The child's stack while it shares the daemon's memory; it needs little more than the calls
// above.
constexpr std::size_t kChildStack = 128 * 1024;

// ThreadSanitizer takes a clone that shares memory for a fork of a threaded process and refuses
// every later thread start in the daemon; under it the child gets a copy of the memory instead,
// which behaves the same, only slower.
#if defined(__SANITIZE_THREAD__)
constexpr int kShareMemory = 0;
#else
constexpr int kShareMemory = CLONE_VM | CLONE_VFORK;
#endif

// ThreadSanitizer's interceptors of the calls the init's steps make (stat, open, write and more)
// work on its own state, which another thread may hold at the clone; under it the child executes
// the program instead, which takes the same steps.
#if defined(__SANITIZE_THREAD__)
constexpr bool kStepsInClone = false;
#else
constexpr bool kStepsInClone = true;
#endif

}  // namespace

Result<InitProcess> InitProcess::Start(const InitCommand& cmd) {
  // Everything the child needs is prepared here: after clone only async-signal-safe calls.
  std::vector<std::string> argv = cmd.argv, env = cmd.env;
  auto argvp = Pointers(argv);
  auto envp = Pointers(env);
  Fd devnull(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!devnull.valid()) return Fail(SysError("open", "/dev/null", errno));
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return Fail(SysError("pipe", "", errno));
  Fd report_read(report[0]), report_write(report[1]);
  void* stack = mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return Fail(Errorf("fork/exec {}: {}", cmd.program, ErrnoText(errno)));
  std::optional<PreparedInit> init;
  if (kStepsInClone && cmd.enter_root) init.emplace(*cmd.enter_root);
  ChildArgs args{cmd.program.c_str(),   argvp.data(),          envp.data(),
                 devnull.get(),         cmd.input_fd,          cmd.output_fd,
                 cmd.extra_fd,          report_write.get(),    cmd.netns_fd,
                 cmd.cgroup_fds.data(), cmd.cgroup_fds.size(), init ? &*init : nullptr,
                 ChildOpenFileLimit()};
  const unsigned long namespaces = cmd.netns_fd >= 0
                                       ? cmd.namespaces & ~static_cast<unsigned long>(CLONE_NEWNET)
                                       : cmd.namespaces;

  // The child borrows the daemon's memory instead of a copy of it, and this thread waits
  // (CLONE_VFORK) until it has executed the program or failed: no page tables are copied for a
  // process that replaces them at once, and no page of the daemon turns copy-on-write. Signals
  // stay blocked meanwhile, so no daemon handler ever runs on the child's side.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  int pidfd = -1;
  const int pid =
      clone(ChildMain, static_cast<char*>(stack) + kChildStack,
            static_cast<int>(kShareMemory | CLONE_PIDFD | namespaces) | SIGCHLD, &args, &pidfd);
  const int clone_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The child's frames leave AddressSanitizer's marks on the borrowed stack; a later mapping at
  // the same address (another start's stack) must not find them.
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(stack, kChildStack);
#endif
  munmap(stack, kChildStack);
  if (pid < 0) return Fail(Errorf("fork/exec {}: {}", cmd.program, ErrnoText(clone_errno)));
  report_write.reset();
  InitProcess proc(static_cast<pid_t>(pid), Fd(pidfd));
  int child_errno = 0;
  const ssize_t n = io::Read(report_read.get(), &child_errno, sizeof child_errno);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    IgnoreError(proc.Wait(), "only reaping matters; the child's report is the error");
    return Fail(Errorf("fork/exec {}: {}", cmd.program, ErrnoText(child_errno)));
  }
  return proc;
}

InitProcess& InitProcess::operator=(InitProcess&& other) noexcept {
  if (this != &other) {
    End();
    pid_ = other.pid_;
    pidfd_ = std::move(other.pidfd_);
  }
  return *this;
}

InitProcess::~InitProcess() {
  End();
}

void InitProcess::End() noexcept {
  if (!pidfd_.valid()) return;
  IgnoreError(Signal(SIGKILL), "a process that ended already needs no signal");
  IgnoreError(Wait(), "only the reap matters to an owner letting go");
  pidfd_.reset();
}

Status InitProcess::Signal(int sig) const {
  if (!pidfd_.valid()) return Fail(Error("os: process already finished"));
  if (syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0) != 0) {
    return Fail(Error(ErrnoText(errno)));
  }
  return {};
}

bool InitProcess::Alive() const {
  if (!pidfd_.valid()) return false;
  pollfd p{pidfd_.get(), POLLIN, 0};
  return poll(&p, 1, 0) == 0;
}

bool InitProcess::EndsWithin(std::chrono::milliseconds limit) const {
  if (!pidfd_.valid()) return true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{pidfd_.get(), POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

Result<ExitState> InitProcess::Wait() {
  if (!pidfd_.valid()) return Fail(Error("wait: process already waited for"));
  siginfo_t info{};
  int rc;
  do {
    rc = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fail(SysError("wait", "", errno));
  pidfd_.reset();
  ExitState st;
  if (info.si_code == CLD_EXITED) {
    st.code = info.si_status;
  } else {
    st.signal = info.si_status;
    st.core_dumped = info.si_code == CLD_DUMPED;
  }
  return st;
}

}  // namespace vesk::container

#include "util/process.h"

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
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>

#include "util/fd.h"
#include "util/io.h"
#include "util/limits.h"

extern char** environ;

namespace vesk::process {
namespace {

Result<std::pair<Fd, Fd>> MakePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(SysError("pipe", "", errno));
  return std::pair<Fd, Fd>{Fd(fds[0]), Fd(fds[1])};
}

// Feeds input and drains both outputs together so that a child that writes much to one stream
// while we wait on the other cannot deadlock.
void Pump(Fd& in, std::string_view input, Fd& out, std::string& out_text, Fd& err,
          std::string& err_text, std::optional<std::chrono::steady_clock::time_point> deadline,
          pid_t pid, const Command& cmd) {
  const auto& on_output = cmd.on_output;
  int hangup_fd = cmd.on_hangup ? cmd.hangup_fd : -1;
  // With a hang-up watched, the watch lasts as long as the program, also after it closed its
  // output (`exec >/dev/null`).
  Fd ended(hangup_fd >= 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1);
  char buf[65536];
  // After a time-out kill, what the child wrote is already in the pipes; a grandchild that holds
  // them open must not keep the caller waiting, so reading stops shortly after.
  constexpr std::chrono::milliseconds kDrainAfterKill{200};
  bool killed = false;
  while (in.valid() || out.valid() || err.valid() || (hangup_fd >= 0 && ended.valid())) {
    pollfd pfds[5];
    nfds_t n = 0;
    auto add = [&](Fd& fd, short events) {
      if (fd.valid()) pfds[n++] = {fd.get(), events, 0};
    };
    add(in, POLLOUT);
    add(out, POLLIN);
    add(err, POLLIN);
    // Only the hang-up, which poll reports unasked: bytes the peer sends, or its end of sending
    // (a request written, then a half-close), are not the program's business.
    if (hangup_fd >= 0) pfds[n++] = {hangup_fd, 0, 0};
    if (hangup_fd >= 0) add(ended, POLLIN);
    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 && killed) {
        in.reset();
        out.reset();
        err.reset();
        return;
      }
      if (left.count() <= 0) {
        // The whole group: what the child started dies with it.
        kill(-pid, SIGKILL);
        killed = true;
        deadline = std::chrono::steady_clock::now() + kDrainAfterKill;
        continue;
      }
      wait_ms = static_cast<int>(left.count());
    }
    if (poll(pfds, n, wait_ms) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (pfds[i].revents == 0) continue;
      if (pfds[i].fd == hangup_fd) {
        hangup_fd = -1;
        cmd.on_hangup(pid);
        kill(-pid, SIGKILL);
        // As after a time-out: what is in the pipes is read, a holder left over is not waited for.
        killed = true;
        deadline = std::chrono::steady_clock::now() + kDrainAfterKill;
        continue;
      }
      if (ended.valid() && pfds[i].fd == ended.get()) {
        ended.reset();
        continue;
      }
      if (in.valid() && pfds[i].fd == in.get()) {
        const ssize_t w = write(in.get(), input.data(), input.size());
        if (w > 0) input.remove_prefix(static_cast<std::size_t>(w));
        if ((w < 0 && errno != EINTR && errno != EAGAIN) || input.empty()) in.reset();
        continue;
      }
      Fd& src = (out.valid() && pfds[i].fd == out.get()) ? out : err;
      std::string& dst = (&src == &out) ? out_text : err_text;
      const ssize_t r = read(src.get(), buf, sizeof buf);
      if (r > 0 && on_output && &src == &out) {
        on_output(std::string_view(buf, static_cast<std::size_t>(r)));
      } else if (r > 0) {
        dst.append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        src.reset();
      }
    }
  }
}

std::vector<char*> Pointers(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& a : items)
    out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

Error SpawnError(const Command& cmd, int rc) {
  if (rc == ENOENT && cmd.argv[0].find('/') == std::string::npos) {
    return Errorf("exec: \"{}\": executable file not found in $PATH", cmd.argv[0]);
  }
  return Errorf("fork/exec {}: {}", cmd.argv[0], ErrnoText(rc));
}

// What the child does with its descriptors before the exec, in order: an open onto a given
// number, or a copy of one descriptor onto another.
struct FileStep {
  int fd;            // the number the step sets
  int from = -1;     // for a copy: its source
  const char* path;  // for an open: what to open
  int flags = 0;
};

class FileActions {
 public:
  void Open(int fd, const char* path, int flags) { steps_.push_back({fd, -1, path, flags}); }
  void Dup2(int from, int to) { steps_.push_back({to, from, nullptr, 0}); }
  const std::vector<FileStep>& steps() const { return steps_; }

 private:
  std::vector<FileStep> steps_;
};

enum class Group { kOwn, kSession };

// Everything the child needs, prepared before the clone: after it only async-signal-safe calls.
struct ChildArgs {
  const std::vector<char*>* candidates;  // the program paths to try, in PATH order
  char** argv;
  char** envp;
  const std::vector<FileStep>* steps;
  const sigset_t* defaults;  // signals whose default action comes back
  Group group;
  const rlimit* nofile;  // the open-file limit to give back, or null
  int report_fd;
  const std::vector<int>* cgroups;  // cgroup.procs files to join first
};

// Reports a failure before the exec to the parent and ends the child. Like everything the clone
// runs, not declared [[noreturn]] and not ending in a call to such a function: AddressSanitizer
// checks the thread's stack before those calls, and the clone runs on a stack of its own.
int ChildFail(int report_fd, int err) {
  const ssize_t ignored = write(report_fd, &err, sizeof err);
  (void)ignored;
  syscall(SYS_exit_group, 127);
  return 127;
}

// The child's side of the start. It shares this process's memory (CLONE_VM) until its exec, on a
// stack of its own, with every signal blocked: only async-signal-safe calls, and nothing written
// but its own stack.
int ChildMain(void* raw) {
  const auto& a = *static_cast<const ChildArgs*>(raw);
  for (const int fd : *a.cgroups) {
    if (write(fd, "0", 1) != 1) return ChildFail(a.report_fd, errno);
  }
  // No handler of this process may run on the child's side once signals are unblocked; the
  // listed signals (the daemon ignores SIGPIPE) get their default action back, others that are
  // ignored stay so, as an exec keeps them.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction now {};
    if (sigaction(sig, nullptr, &now) != 0) continue;
    if (now.sa_handler != SIG_IGN || sigismember(a.defaults, sig) == 1) {
      sigaction(sig, &dfl, nullptr);
    }
  }
  if (a.group == Group::kSession ? setsid() < 0 : setpgid(0, 0) != 0) {
    return ChildFail(a.report_fd, errno);
  }
  for (const FileStep& step : *a.steps) {
    if (step.path != nullptr) {
      const int fd = open(step.path, step.flags);
      if (fd < 0) return ChildFail(a.report_fd, errno);
      if (fd != step.fd) {
        if (dup2(fd, step.fd) < 0) return ChildFail(a.report_fd, errno);
        close(fd);
      }
    } else if (step.from == step.fd) {
      if (fcntl(step.fd, F_SETFD, 0) != 0) return ChildFail(a.report_fd, errno);
    } else if (dup2(step.from, step.fd) < 0) {
      return ChildFail(a.report_fd, errno);
    }
  }
  // Exactly the three streams go on: a descriptor another thread opened without close-on-exec
  // (a library's socket), or one this process inherited, must not leak into the program.
  if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    rlimit limit{};
    const rlim_t top = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                           ? limit.rlim_cur
                           : 65536;
    for (rlim_t fd = 3; fd < top; ++fd)
      fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
  if (a.nofile != nullptr && setrlimit(RLIMIT_NOFILE, a.nofile) != 0) {
    return ChildFail(a.report_fd, errno);
  }
  // The daemon's unit shields it from the out-of-memory killer; what it starts (a command in a
  // container above all) goes back to the ordinary score, which needs no privilege.
  if (const int adj = open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC); adj >= 0) {
    const ssize_t ignored = write(adj, "0\n", 2);
    (void)ignored;
    close(adj);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // The search of execvp: a directory that lacks the program, or may not be searched, passes the
  // turn to the next; a program found but not executable is reported when nothing else serves.
  int err = ENOENT;
  bool denied = false;
  for (char* path : *a.candidates) {
    execve(path, a.argv, a.envp);
    err = errno;
    if (err == EACCES) {
      denied = true;
    } else if (err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV &&
               err != ETIMEDOUT) {
      break;
    }
  }
  return ChildFail(a.report_fd, denied && err != ENOEXEC ? EACCES : err);
}

// The child's stack while it shares this process's memory; it needs little more than the calls
// above.
constexpr std::size_t kChildStack = 64 * 1024;

// ThreadSanitizer takes a clone that shares memory for a fork of a threaded process and refuses
// every later thread start; under it the child gets a copy of the memory instead, which behaves
// the same, only slower.
#if defined(__SANITIZE_THREAD__)
constexpr int kShareMemory = 0;
#else
constexpr int kShareMemory = CLONE_VM | CLONE_VFORK;
#endif

// The places argv[0] is tried: itself when it names a path, else each folder of this process's
// PATH (an empty entry would be the current directory, which is never searched).
std::vector<std::string> Candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* env = std::getenv("PATH");
  const std::string_view path = env != nullptr ? env : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (std::size_t start = 0; start <= path.size();) {
    const auto colon = std::min(path.find(':', start), path.size());
    if (colon > start)
      out.push_back(fmt::format("{}/{}", path.substr(start, colon - start), program));
    start = colon + 1;
  }
  return out;
}

Error CallError(const Command& cmd, std::string_view call, int rc) {
  return Wrap(SysError(call, "", rc), "fork/exec " + cmd.argv[0]);
}

// Starts cmd with the streams the actions set up. The child keeps exactly those three, gets the
// listed signals' default action back with nothing blocked, the open-file limit this process
// started with (RaiseOpenFileLimit), and leads a process group or a session of its own.
Result<pid_t> Spawn(const Command& cmd, const FileActions& actions,
                    std::initializer_list<int> default_signals, Group group) {
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : default_signals)
    sigaddset(&defaults, sig);
  const std::vector<std::string> paths = Candidates(cmd.argv[0]);
  std::vector<char*> candidates;
  for (const auto& p : paths)
    candidates.push_back(const_cast<char*>(p.c_str()));
  std::vector<char*> argv = Pointers(cmd.argv);
  std::vector<char*> envp = cmd.env ? Pointers(*cmd.env) : std::vector<char*>();
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return Fail(CallError(cmd, "pipe", errno));
  Fd report_read(report[0]), report_write(report[1]);
  void* stack = mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return Fail(CallError(cmd, "mmap", errno));
  const ChildArgs args{&candidates,          argv.data(),        cmd.env ? envp.data() : environ,
                       &actions.steps(),     &defaults,          group,
                       ChildOpenFileLimit(), report_write.get(), &cmd.cgroup_fds};
  // This thread waits (CLONE_VFORK) until the child has executed the program or failed; signals
  // stay blocked meanwhile, so no handler of this process runs on the child's side.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const int pid = clone(ChildMain, static_cast<char*>(stack) + kChildStack, kShareMemory | SIGCHLD,
                        const_cast<ChildArgs*>(&args));
  const int clone_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The child's frames leave AddressSanitizer's marks on the borrowed stack; a later mapping at
  // the same address (another start's stack) must not find them.
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(stack, kChildStack);
#endif
  munmap(stack, kChildStack);
  if (pid < 0) return Fail(SpawnError(cmd, clone_errno));
  report_write.reset();
  int child_errno = 0;
  if (io::Read(report_read.get(), &child_errno, sizeof child_errno) ==
      static_cast<ssize_t>(sizeof child_errno)) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Fail(SpawnError(cmd, child_errno));
  }
  return static_cast<pid_t>(pid);
}

void Record(int status, Completed& done) {
  if (WIFSIGNALED(status)) {
    done.signal = WTERMSIG(status);
    done.core_dumped = WCOREDUMP(status);
  } else {
    done.exit_code = WEXITSTATUS(status);
  }
}

}  // namespace

std::string SignalText(int sig) {
  // The names wait texts use, indexed by signal number.
  static constexpr const char* kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(std::size(kNames))) return kNames[sig];
  return fmt::format("signal {}", sig);
}

Error Completed::ExitError() const {
  if (signal == 0) return Errorf("exit status {}", exit_code);
  return Errorf("signal: {}{}", SignalText(signal), core_dumped ? " (core dumped)" : "");
}

Result<Completed> Run(const Command& cmd) {
  if (cmd.argv.empty()) return Fail(Error("exec: no command"));
  auto out_pipe = MakePipe();
  if (!out_pipe) return Fail(out_pipe.error());
  std::optional<std::pair<Fd, Fd>> err_pipe;
  if (cmd.capture == Capture::kSeparate) {
    auto p = MakePipe();
    if (!p) return Fail(p.error());
    err_pipe = std::move(*p);
  }
  std::optional<std::pair<Fd, Fd>> in_pipe;
  if (cmd.input) {
    auto p = MakePipe();
    if (!p) return Fail(p.error());
    in_pipe = std::move(*p);
  }

  FileActions actions;
  if (in_pipe) {
    actions.Dup2(in_pipe->first.get(), STDIN_FILENO);
  } else {
    actions.Open(STDIN_FILENO, "/dev/null", O_RDONLY);
  }
  actions.Dup2(out_pipe->second.get(), STDOUT_FILENO);
  actions.Dup2(err_pipe ? err_pipe->second.get() : out_pipe->second.get(), STDERR_FILENO);
  // A group of its own, so a time-out kills whatever the program started too.
  auto spawned = Spawn(cmd, actions, {SIGPIPE}, Group::kOwn);
  if (!spawned) return Fail(spawned.error());
  const pid_t pid = *spawned;

  // Our copies of the child's ends must close, or reading would never see end of file.
  out_pipe->second.reset();
  if (err_pipe) err_pipe->second.reset();
  Fd in_end;
  if (in_pipe) {
    in_pipe->first.reset();
    in_end = std::move(in_pipe->second);
    fcntl(in_end.get(), F_SETFL, O_NONBLOCK);
  }

  Completed done;
  Fd no_err;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (cmd.timeout) deadline = std::chrono::steady_clock::now() + *cmd.timeout;
  Pump(in_end, cmd.input ? std::string_view(*cmd.input) : std::string_view(), out_pipe->first,
       done.out, err_pipe ? err_pipe->first : no_err, done.err, deadline, pid, cmd);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(SysError("wait", cmd.argv[0], errno));
  }
  Record(status, done);
  return done;
}

Child::Child(Child&& other) noexcept : pid_(other.pid_), pidfd_(other.pidfd_) {
  other.pid_ = -1;
  other.pidfd_ = -1;
}

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (pidfd_ >= 0) ::close(pidfd_);
}

void Child::SignalGroup(int sig) const {
  if (pid_ > 0) ::kill(-pid_, sig);
}

Result<Completed> Child::Wait() {
  if (pid_ <= 0) return Fail(Error("wait: process already waited for"));
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return Fail(SysError("wait", "", errno));
  }
  pid_ = -1;
  Completed done;
  Record(status, done);
  return done;
}

Result<Child> StartOnTerminal(const Command& cmd, const std::string& terminal) {
  if (cmd.argv.empty()) return Fail(Error("exec: no command"));
  FileActions actions;
  // Opened after the new session exists and without O_NOCTTY, the terminal becomes the
  // session's controlling terminal, so its line discipline signals the program (Ctrl-C).
  actions.Open(STDIN_FILENO, terminal.c_str(), O_RDWR);
  actions.Dup2(STDIN_FILENO, STDOUT_FILENO);
  actions.Dup2(STDIN_FILENO, STDERR_FILENO);

  // The program's own session, so the terminal opened above becomes its controlling terminal;
  // the signals a terminal sends get their default action back.
  auto spawned = Spawn(cmd, actions, {SIGPIPE, SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGHUP},
                       Group::kSession);
  if (!spawned) return Fail(spawned.error());
  const pid_t pid = *spawned;
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  Child child(pid, pidfd);
  if (pidfd < 0) return Fail(SysError("pidfd_open", "", errno));
  return child;
}

namespace {
Result<std::string> RunChecked(std::vector<std::string> argv, Capture capture) {
  Command cmd;
  cmd.argv = std::move(argv);
  cmd.capture = capture;
  auto done = Run(cmd);
  if (!done) return Fail(done.error());
  if (!done->ok()) return Fail(done->ExitError());
  return std::move(done->out);
}
}  // namespace

Result<std::string> Output(std::vector<std::string> argv) {
  return RunChecked(std::move(argv), Capture::kSeparate);
}

Result<std::string> CombinedOutput(std::vector<std::string> argv) {
  return RunChecked(std::move(argv), Capture::kCombined);
}

}  // namespace vesk::process

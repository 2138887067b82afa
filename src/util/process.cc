#include "util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <iterator>

#include "util/fd.h"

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

// The file actions of one spawn, owned; each step is checked and a failure names its call.
class FileActions {
 public:
  FileActions() : rc_(posix_spawn_file_actions_init(&actions_)), made_(rc_ == 0) {
    if (!made_) failed_ = "posix_spawn_file_actions_init";
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() {
    if (made_) posix_spawn_file_actions_destroy(&actions_);
  }

  void Open(int fd, const char* path, int flags) {
    Check(posix_spawn_file_actions_addopen(&actions_, fd, path, flags, 0),
          "posix_spawn_file_actions_addopen");
  }
  void Dup2(int fd, int to) {
    Check(posix_spawn_file_actions_adddup2(&actions_, fd, to), "posix_spawn_file_actions_adddup2");
  }
  void CloseFrom(int from) {
    Check(posix_spawn_file_actions_addclosefrom_np(&actions_, from),
          "posix_spawn_file_actions_addclosefrom_np");
  }

  const posix_spawn_file_actions_t* get() const { return &actions_; }
  /// The first call that failed, with its error number; "" when all went well.
  std::string_view failed() const { return failed_; }
  int rc() const { return rc_; }

 private:
  // After a failure the later steps are skipped by the spawn anyway; the first failure is the one
  // reported.
  void Check(int rc, const char* call) {
    if (rc != 0 && rc_ == 0) {
      rc_ = rc;
      failed_ = call;
    }
  }

  posix_spawn_file_actions_t actions_;
  int rc_ = 0;
  bool made_ = false;
  const char* failed_ = "";
};

// The spawn attributes, owned; released whether the spawn happens or not.
class SpawnAttr {
 public:
  SpawnAttr() : rc_(posix_spawnattr_init(&attr_)) {}
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  ~SpawnAttr() {
    if (rc_ == 0) posix_spawnattr_destroy(&attr_);
  }
  /// 0, or the error number of posix_spawnattr_init.
  int rc() const { return rc_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  int rc_;
};

Error CallError(const Command& cmd, std::string_view call, int rc) {
  return Wrap(SysError(call, "", rc), "fork/exec " + cmd.argv[0]);
}

// Starts cmd with the streams the actions set up. The child keeps exactly those three: a
// descriptor another thread opened without close-on-exec (a library's socket), or one the daemon
// inherited, must not leak into it. The daemon ignores SIGPIPE for its sockets, so the listed
// signals get their default action back, and nothing stays blocked. With POSIX_SPAWN_SETPGROUP
// the child leads a process group of its own.
Result<pid_t> Spawn(const Command& cmd, FileActions& actions,
                    std::initializer_list<int> default_signals, int extra_flags) {
  actions.CloseFrom(STDERR_FILENO + 1);
  if (!actions.failed().empty()) return Fail(CallError(cmd, actions.failed(), actions.rc()));
  SpawnAttr attr;
  if (attr.rc() != 0) return Fail(CallError(cmd, "posix_spawnattr_init", attr.rc()));
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : default_signals)
    sigaddset(&defaults, sig);
  if (const int rc = posix_spawnattr_setsigdefault(attr.get(), &defaults); rc != 0) {
    return Fail(CallError(cmd, "posix_spawnattr_setsigdefault", rc));
  }
  sigset_t none;
  sigemptyset(&none);
  if (const int rc = posix_spawnattr_setsigmask(attr.get(), &none); rc != 0) {
    return Fail(CallError(cmd, "posix_spawnattr_setsigmask", rc));
  }
  if (extra_flags & POSIX_SPAWN_SETPGROUP) {
    if (const int rc = posix_spawnattr_setpgroup(attr.get(), 0); rc != 0) {
      return Fail(CallError(cmd, "posix_spawnattr_setpgroup", rc));
    }
  }
  const auto flags =
      static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extra_flags);
  if (const int rc = posix_spawnattr_setflags(attr.get(), flags); rc != 0) {
    return Fail(CallError(cmd, "posix_spawnattr_setflags", rc));
  }

  std::vector<char*> argv = Pointers(cmd.argv);
  std::vector<char*> envp = cmd.env ? Pointers(*cmd.env) : std::vector<char*>();
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], actions.get(), attr.get(), argv.data(),
                              cmd.env ? envp.data() : environ);
  if (rc != 0) return Fail(SpawnError(cmd, rc));
  return pid;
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
  auto spawned = Spawn(cmd, actions, {SIGPIPE}, POSIX_SPAWN_SETPGROUP);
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
                       POSIX_SPAWN_SETSID);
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

#include "container/init_child.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace vesk::container {
namespace {

// What the daemon sends to stop a container (SIGTERM or the project's STOP_SIGNAL, which is
// passed on whatever it is) and what a terminal session sends.
constexpr int kForwarded[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGWINCH};

void Ignore(int) {}

// The status a shell reports for a process that ended with wait status st.
int ShellStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return 1;
}

}  // namespace

pid_t BecomeInitOfChild() noexcept {
  // Every signal the init takes is held back from before the fork, so none that arrives while
  // the child starts is lost; they are taken one at a time by sigwaitinfo below. Signals the
  // init has no use for (a STOP_SIGNAL outside the list) are caught and passed on as well.
  sigset_t taken;
  sigfillset(&taken);
  sigdelset(&taken, SIGKILL);
  sigdelset(&taken, SIGSTOP);
  // Faults are the init's own and must not be waited for.
  for (const int own : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS})
    sigdelset(&taken, own);
  sigset_t before;
  if (sigprocmask(SIG_BLOCK, &taken, &before) != 0) return -1;
  const pid_t child = fork();
  if (child != 0) {
    if (child < 0) {
      const int err = errno;
      sigprocmask(SIG_SETMASK, &before, nullptr);
      errno = err;
      return -1;
    }
  } else {
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return 0;
  }
  // A handler of our own for each forwarded signal: the kernel drops a signal to a namespace's
  // process 1 that would take the default action, also one sent from outside.
  struct sigaction pass {};
  pass.sa_handler = Ignore;
  for (const int sig : kForwarded)
    sigaction(sig, &pass, nullptr);
  for (;;) {
    siginfo_t info{};
    const int sig = sigwaitinfo(&taken, &info);
    if (sig < 0) continue;  // EINTR
    if (sig != SIGCHLD) {
      if (sig != SIGTTIN && sig != SIGTTOU && sig != SIGTSTP) kill(child, sig);
      continue;
    }
    // One SIGCHLD may stand for many ended processes: wait until none is left to reap.
    for (;;) {
      int st = 0;
      const pid_t ended = waitpid(-1, &st, WNOHANG);
      if (ended <= 0) break;
      if (ended == child) syscall(SYS_exit_group, ShellStatus(st));
    }
  }
}

}  // namespace vesk::container

#include "container/init_child.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace vesk::container {
namespace {

void Ignore(int) {}

// The status a shell reports for a process that ended with wait status st.
int ShellStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return 1;
}

}  // namespace

pid_t BecomeInitOfChild() noexcept {
  // Every signal but the init's own faults goes on to the child: SIGTERM, SIGINT, SIGHUP,
  // SIGQUIT, SIGUSR1, SIGUSR2 and SIGWINCH, which the daemon and exec sessions send, as well as
  // whatever a project chose as its STOP_SIGNAL; the terminal's job-control stops are dropped.
  // They are held back from before the fork, so none that arrives while the child starts is
  // lost, and taken one at a time by sigwaitinfo below.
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
  // A handler of our own for every signal taken: the kernel drops a signal to a namespace's
  // process 1 that would take the default action, also one sent from outside. They are held back
  // and taken by sigwaitinfo, so the handler itself never runs.
  struct sigaction pass {};
  pass.sa_handler = Ignore;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGCHLD && sigismember(&taken, sig) == 1) sigaction(sig, &pass, nullptr);
  }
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

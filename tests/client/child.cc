/*
 * Runs a program, the built vesk unless another is named, as a child with the given arguments,
 * environment, directory, user and standard streams, and returns what it wrote and its exit code.
 * Environment and Pointers build execve's arrays before fork. RunVesk forks, and the parent reads
 * both pipes to their end with Drain before waiting, so a child that fills a pipe is never left
 * blocked.
 */
#include "child.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "util/fd.h"

extern char** environ;

namespace vesk::client::testing {

namespace {

// Drops each inherited entry whose key, the text before the first '=', is overridden, then appends
// the overrides: with FOO=a inherited and FOO mapped to b, the child sees only FOO=b.
std::vector<std::string> Environment(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (!overrides.contains(entry.substr(0, entry.find('=')))) env.push_back(entry);
  }
  for (const auto& [key, value] : overrides)
    env.push_back(key + "=" + value);
  return env;
}

// The pointers point into strings, so strings must outlive the result and not be resized; the
// trailing nullptr ends the array for execve.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings)
    out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Reads both pipes together, so a child filling one of them cannot stall on it.
void Drain(Fd& out, Fd& err, std::string& out_text, std::string& err_text) {
  char buf[4096];
  while (out.valid() || err.valid()) {
    pollfd fds[2] = {{.fd = out.get(), .events = POLLIN, .revents = 0},
                     {.fd = err.get(), .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    Fd* pipes[2] = {&out, &err};
    std::string* texts[2] = {&out_text, &err_text};
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      // One read per ready pipe for each poll, so neither pipe starves; a return of 0 (end of
      // file) or an error other than EINTR closes that pipe, and the loop ends once both are
      // closed.
      const ssize_t n = ::read(pipes[i]->get(), buf, sizeof buf);
      if (n > 0) {
        texts[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        pipes[i]->reset();
      }
    }
  }
}

}  // namespace

ChildResult RunVesk(const ChildOptions& options) {
  std::vector<std::string> argv = {options.program.empty() ? VESK_BIN : options.program};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env = Environment(options.env);
  // Everything the child needs is built before fork: after it only async-signal-safe calls.
  std::vector<char*> argv_ptrs = Pointers(argv);
  std::vector<char*> env_ptrs = Pointers(env);
  const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();

  // out_pipe stays at -1 when standard output goes to a given descriptor, so no pipe is made for
  // it; the stderr pipe is always made.
  int out_pipe[2] = {-1, -1};
  int err_pipe[2];
  // O_CLOEXEC closes these pipe ends at exec, so the child keeps only the copies on descriptors 1
  // and 2, and end of file comes when it exits.
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  if (!options.stdout_fd && ::pipe2(out_pipe, O_CLOEXEC) != 0) return {};
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out_fd = options.stdout_fd ? *options.stdout_fd : out_write.get();
    const int err_fd = options.stderr_fd ? *options.stderr_fd : err_write.get();
    // Every setup failure in the child exits with 127, which the caller reads as its exit code.
    if (::dup2(out_fd, STDOUT_FILENO) < 0 || ::dup2(err_fd, STDERR_FILENO) < 0) {
      ::_exit(127);
    }
    if (cwd != nullptr && ::chdir(cwd) != 0) ::_exit(127);
    // The child removes the directory it has just entered, so the program starts in a directory
    // that no longer exists.
    if (options.remove_cwd && ::rmdir(cwd) != 0) ::_exit(127);
    // Groups and gid are set before uid, because once setuid drops root the other two calls are no
    // longer allowed.
    if (options.uid && (::setgroups(0, nullptr) != 0 || ::setgid(*options.uid) != 0 ||
                        ::setuid(*options.uid) != 0)) {
      ::_exit(127);
    }
    ::execve(argv_ptrs[0], argv_ptrs.data(), env_ptrs.data());
    ::_exit(127);
  }
  // The parent must close its write ends, or Drain would never see end of file.
  out_write.reset();
  err_write.reset();
  ChildResult result;
  if (pid < 0) return result;
  Drain(out_read, err_read, result.out, result.err);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // exit_code stays -1 when the child was ended by a signal.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace vesk::client::testing

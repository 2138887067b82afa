// The daemon side of `vesk exec -it`: a pseudo-terminal whose subsidiary side becomes the
// command's controlling terminal, and a loop that passes the client's keys and window size to
// it and its output back, until the command ends. Ctrl-C arrives as a byte and the terminal's
// line discipline turns it into SIGINT for the command's foreground process group.
// Nothing in the loop waits on one side while the other has data: the terminal and the
// connection are written without blocking from two bounded queues, and a side is read only while
// the queue it feeds has room, so a paste into a program that also writes (cat, a shell, an
// editor) flows through, and a client that stops reading holds the command back instead of the
// daemon. The client leaving hangs the terminal up and then ends every process of the session
// (system/session_processes.h), as closing a terminal window does.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "container/commands.h"
#include "system/session_processes.h"
#include "util/fd.h"
#include "util/frame.h"
#include "util/process.h"

namespace vesk::container {
namespace {

using std::chrono::milliseconds;

// After the command ended, output still in the terminal is passed on for at most this long
// (a background job may keep the terminal open for ever).
constexpr milliseconds kDrain{200};
// ... and only while it keeps coming.
constexpr milliseconds kQuiet{20};

struct Terminal {
  Fd main;
  std::string path;  // of the subsidiary side
};

Result<Terminal> OpenTerminal() {
  Fd main(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!main.valid()) return Fail(SysError("open", "/dev/ptmx", errno));
  if (grantpt(main.get()) != 0 || unlockpt(main.get()) != 0) {
    return Fail(SysError("unlockpt", "", errno));
  }
  char name[128];
  if (ptsname_r(main.get(), name, sizeof name) != 0) return Fail(SysError("ptsname", "", errno));
  return Terminal{std::move(main), name};
}

// Exit status as a shell reports it: the code, or 128 plus the signal.
int ShellStatus(const process::Completed& done) {
  return done.signal != 0 ? 128 + done.signal : done.exit_code;
}

// What either queue holds at most before its source is left unread: the client's frames wait in
// the connection, the command's output in the terminal.
constexpr std::size_t kQueueLimit = 64 * 1024;

class Pump {
 public:
  Pump(int peer, int main) : peer_(peer), main_(main) {}

  // Passes data until the command ends (true) or the client leaves (false).
  bool Run(int ended) {
    for (;;) {
      const bool take_input = to_terminal_.size() < kQueueLimit;
      const bool take_output = main_open_ && to_client_.size() < kQueueLimit;
      const auto main_events = (take_output ? POLLIN : 0) | (to_terminal_.empty() ? 0 : POLLOUT);
      // A hang-up is always watched: a client that left ends the session even while its frames
      // wait for the terminal.
      const auto peer_events =
          POLLRDHUP | (take_input ? POLLIN : 0) | (to_client_.empty() ? 0 : POLLOUT);
      pollfd p[3] = {{ended, POLLIN, 0},
                     {main_open_ ? main_ : -1, static_cast<short>(main_events), 0},
                     {peer_, static_cast<short>(peer_events), 0}};
      if (poll(p, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if ((p[2].revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0) return false;
      if ((p[1].revents & POLLOUT) != 0) WriteTerminal();
      if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) ReadTerminal();
      if ((p[2].revents & POLLOUT) != 0 && !WriteClient()) return false;
      if ((p[2].revents & POLLIN) != 0 && !ReadClient()) return false;
      if (p[0].revents != 0) return true;
    }
  }

  // What the terminal still holds once the command is gone (until it is quiet for a moment),
  // then `last`; all of it reaches the client unless the client leaves.
  void Finish(std::string_view last) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + kDrain;
    auto heard = Clock::now();
    bool reading = true;
    for (;;) {
      const auto now = Clock::now();
      if (reading && (!main_open_ || now >= deadline || now - heard >= kQuiet)) {
        reading = false;
        to_client_.append(last);
      }
      if (!reading && to_client_.empty()) return;
      const bool take_output = reading && to_client_.size() < kQueueLimit;
      const auto peer_events = POLLRDHUP | (to_client_.empty() ? 0 : POLLOUT);
      pollfd p[2] = {{take_output ? main_ : -1, POLLIN, 0},
                     {peer_, static_cast<short>(peer_events), 0}};
      if (poll(p, 2, reading ? static_cast<int>(kQuiet.count()) : -1) < 0 && errno != EINTR) return;
      if ((p[1].revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0) return;
      if ((p[1].revents & POLLOUT) != 0 && !WriteClient()) return;
      if (p[0].revents != 0) {
        ReadTerminal();
        heard = Clock::now();
      }
    }
  }

 private:
  void ReadTerminal() {
    char buf[32 * 1024];
    const ssize_t n = read(main_, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    // EIO: every holder of the subsidiary side has closed it.
    if (n <= 0) {
      main_open_ = false;
      to_terminal_.clear();
      return;
    }
    to_client_ += frame::Encode(frame::kOutput, std::string_view(buf, static_cast<std::size_t>(n)));
  }

  void WriteTerminal() {
    const ssize_t n = write(main_, to_terminal_.data(), to_terminal_.size());
    if (n > 0) {
      to_terminal_.erase(0, static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
      // A terminal that went away ends the session through its read side.
      to_terminal_.clear();
    }
  }

  // False once the client is gone.
  bool WriteClient() {
    const ssize_t n =
        send(peer_, to_client_.data(), to_client_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) to_client_.erase(0, static_cast<std::size_t>(n));
    return n >= 0 || errno == EINTR || errno == EAGAIN;
  }

  bool ReadClient() {
    char buf[32 * 1024];
    const ssize_t n = recv(peer_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return false;
    decoder_.Feed(std::string_view(buf, static_cast<std::size_t>(n)));
    for (;;) {
      auto next = decoder_.Next();
      if (!next) return false;
      if (!*next) return true;
      const frame::Frame& f = **next;
      if (f.type == frame::kInput && main_open_) {
        to_terminal_ += f.payload;
      } else if (f.type == frame::kResize) {
        if (auto rc = frame::DecodeSize(f.payload)) {
          winsize ws{};
          ws.ws_row = rc->first;
          ws.ws_col = rc->second;
          (void)ioctl(main_, TIOCSWINSZ, &ws);
        }
      } else if (f.type == frame::kEndInput && main_open_) {
        // End of input reads as end of file at the start of a line.
        termios t{};
        to_terminal_ += tcgetattr(main_, &t) == 0 ? static_cast<char>(t.c_cc[VEOF]) : '\x04';
      }
    }
  }

  int peer_;
  int main_;
  bool main_open_ = true;
  std::string to_terminal_;
  std::string to_client_;  // whole frames
  frame::Decoder decoder_;
};

}  // namespace

Status ExecSession(Stream& out, pid_t init, const std::vector<std::string>& argv,
                   const std::vector<std::string>& env, const std::vector<int>& cgroup_fds) {
  const int peer = out.PeerFd();
  if (peer < 0) return Fail(Error("exec: a terminal session needs a client connection"));
  auto term = OpenTerminal();
  if (!term) return Fail(Wrap(term.error(), "exec"));
  // Both ends are written without waiting; the connection by send flags, since it is the
  // server's descriptor.
  if (fcntl(term->main.get(), F_SETFL, fcntl(term->main.get(), F_GETFL) | O_NONBLOCK) != 0) {
    return Fail(Wrap(SysError("fcntl", "", errno), "exec"));
  }
  process::Command cmd;
  cmd.argv = argv;
  cmd.env = env;
  cmd.cgroup_fds = cgroup_fds;
  auto child = process::StartOnTerminal(cmd, term->path);
  if (!child) return Fail(Wrap(child.error(), "exec"));

  // From here on the connection carries frames; no error line can follow.
  out.Write(frame::kTerminalReady);
  Pump pump(peer, term->main.get());
  if (!pump.Run(child->ended_fd())) {
    // Noted before the hang-up, while everything still descends from the command.
    system::SessionProcesses session(child->pid(), init);
    term->main.reset();
    session.End();
    IgnoreError(child->Wait(), "only reaping matters here; the session's end was reported");
    return {};
  }
  auto done = child->Wait();
  const int status = done ? ShellStatus(*done) : 1;
  pump.Finish(frame::Encode(frame::kExit, std::to_string(status)));
  return {};
}

}  // namespace vesk::container

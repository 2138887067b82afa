// The daemon side of `vesk exec -it`: a pseudo-terminal whose subsidiary side becomes the
// command's controlling terminal, and a loop that passes the client's keys and window size to
// it and its output back, until the command ends. Ctrl-C arrives as a byte and the terminal's
// line discipline turns it into SIGINT for the command's foreground process group. The client
// leaving hangs the terminal up, which ends the command as closing a terminal window does.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "container/commands.h"
#include "util/fd.h"
#include "util/frame.h"
#include "util/io.h"
#include "util/process.h"

namespace vesk::container {
namespace {

using std::chrono::milliseconds;

// After the command ended, output still in the terminal is passed on for at most this long
// (a background job may keep the terminal open for ever).
constexpr milliseconds kDrain{200};
// A client that left gets the command ended: first the hang-up, then, after this, SIGKILL.
constexpr milliseconds kHangupGrace{2000};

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

class Pump {
 public:
  Pump(Stream& out, int peer, int main) : out_(out), peer_(peer), main_(main) {}

  // Passes data until the command ends (true) or the client leaves (false).
  bool Run(int ended) {
    char buf[32 * 1024];
    for (;;) {
      pollfd p[3] = {{ended, POLLIN, 0},
                     {main_open_ ? main_ : -1, POLLIN, 0},
                     {peer_open_ ? peer_ : -1, POLLIN | POLLRDHUP, 0}};
      if (poll(p, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (p[1].revents != 0) Output(buf, sizeof buf);
      if (p[2].revents != 0 && !Input(buf, sizeof buf)) return false;
      if (p[0].revents != 0) return true;
    }
  }

  // What the terminal still holds once the command is gone.
  void Drain() {
    char buf[32 * 1024];
    const auto deadline = std::chrono::steady_clock::now() + kDrain;
    while (main_open_ && std::chrono::steady_clock::now() < deadline) {
      pollfd p{main_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) break;
      Output(buf, sizeof buf);
    }
  }

 private:
  void Output(char* buf, std::size_t size) {
    const ssize_t n = read(main_, buf, size);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    // EIO: every holder of the subsidiary side has closed it.
    if (n <= 0) {
      main_open_ = false;
      return;
    }
    out_.Write(frame::Encode(frame::kOutput, std::string_view(buf, static_cast<std::size_t>(n))));
  }

  bool Input(char* buf, std::size_t size) {
    const ssize_t n = read(peer_, buf, size);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return false;
    decoder_.Feed(std::string_view(buf, static_cast<std::size_t>(n)));
    for (;;) {
      auto next = decoder_.Next();
      if (!next) return false;
      if (!*next) return true;
      const frame::Frame& f = **next;
      if (f.type == frame::kInput) {
        WriteAll(f.payload);
      } else if (f.type == frame::kResize) {
        if (auto rc = frame::DecodeSize(f.payload)) {
          winsize ws{};
          ws.ws_row = rc->first;
          ws.ws_col = rc->second;
          (void)ioctl(main_, TIOCSWINSZ, &ws);
        }
      } else if (f.type == frame::kEndInput) {
        // End of input reads as end of file at the start of a line.
        termios t{};
        const char eof = tcgetattr(main_, &t) == 0 ? static_cast<char>(t.c_cc[VEOF]) : '\x04';
        WriteAll(std::string_view(&eof, 1));
      }
    }
  }

  void WriteAll(std::string_view data) {
    // A terminal that went away ends the session elsewhere; nothing to report here.
    io::WriteAll(main_, data);
  }

  Stream& out_;
  int peer_;
  int main_;
  bool main_open_ = true;
  bool peer_open_ = true;
  frame::Decoder decoder_;
};

}  // namespace

Status ExecSession(Stream& out, const std::vector<std::string>& argv,
                   const std::vector<std::string>& env) {
  const int peer = out.PeerFd();
  if (peer < 0) return Fail(Error("exec: a terminal session needs a client connection"));
  auto term = OpenTerminal();
  if (!term) return Fail(Wrap(term.error(), "exec"));
  process::Command cmd;
  cmd.argv = argv;
  cmd.env = env;
  auto child = process::StartOnTerminal(cmd, term->path);
  if (!child) return Fail(Wrap(child.error(), "exec"));

  // From here on the connection carries frames; no error line can follow.
  out.Write(frame::kTerminalReady);
  Pump pump(out, peer, term->main.get());
  if (!pump.Run(child->ended_fd())) {
    // The client is gone: hang the terminal up, as a closed terminal window does.
    child->SignalGroup(SIGHUP);
    term->main.reset();
    pollfd p{child->ended_fd(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(kHangupGrace.count())) <= 0) child->SignalGroup(SIGKILL);
    IgnoreError(child->Wait(), "only reaping matters here; the session's end was reported");
    return {};
  }
  pump.Drain();
  auto done = child->Wait();
  const int status = done ? ShellStatus(*done) : 1;
  out.Write(frame::Encode(frame::kExit, std::to_string(status)));
  return {};
}

}  // namespace vesk::container

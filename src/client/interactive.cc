// The client side of `vesk exec -it`: the terminal goes into raw mode so every key, Ctrl-C
// included, reaches the command's own terminal in the container, whose line discipline turns it
// into a signal there. The window size follows the user's terminal. Keys go to the daemon from a
// bounded queue without waiting, and the keyboard is read only while that queue has room, so the
// daemon's output is always read, however long the connection keeps the keys waiting (a paste).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>

#include "client/call.h"
#include "client/conn.h"
#include "client/status.h"
#include "global/socket.h"
#include "util/fd.h"
#include "util/frame.h"

namespace vesk::client {
namespace {

constexpr std::chrono::seconds kDialTimeout{3};
// Frames waiting for the connection, at most, before the keyboard is left unread.
constexpr std::size_t kQueueLimit = 64 * 1024;

// Raw mode for as long as the session lasts; the user's settings come back however it ends.
class RawTerminal {
 public:
  explicit RawTerminal(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    termios raw = saved_;
    ::cfmakeraw(&raw);
    // Keys typed ahead stay: they are the session's first input.
    active_ = ::tcsetattr(fd_, TCSANOW, &raw) == 0;
  }
  ~RawTerminal() {
    if (active_) ::tcsetattr(fd_, TCSADRAIN, &saved_);
  }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

// SIGWINCH arrives on a pipe, so the session loop sees it with its other descriptors.
int g_winch_write = -1;
extern "C" void OnWinch(int) {
  const int saved = errno;
  const char b = 'w';
  (void)!::write(g_winch_write, &b, 1);
  errno = saved;
}

std::optional<std::string> WindowSize(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0) return std::nullopt;
  return frame::EncodeSize(ws.ws_row, ws.ws_col);
}

// Reads up to the daemon's first line: the session's start, or an ordinary reply.
Result<std::string> FirstLine(Conn& conn, std::string& rest, bool& closed) {
  std::string got;
  for (;;) {
    const std::size_t nl = got.find('\n');
    if (nl != std::string::npos) {
      rest = got.substr(nl + 1);
      return got.substr(0, nl + 1);
    }
    Result<std::string> chunk = conn.Read();
    if (!chunk) return Fail(chunk.error());
    if (chunk->empty()) {
      closed = true;
      return got;
    }
    got += *chunk;
  }
}

// A daemon that knows no sessions ran the command the plain way: show its reply as usual.
Status PlainReply(Conn& conn, std::string head, bool closed, Console& console) {
  StatusSplitter splitter;
  std::string show = splitter.Feed(head);
  while (!closed) {
    Result<std::string> chunk = conn.Read();
    if (!chunk) return Fail(chunk.error());
    if (chunk->empty()) break;
    show += splitter.Feed(*chunk);
  }
  StatusSplitter::End end = splitter.Finish();
  show += end.rest;
  if (!show.empty()) console.out.Write(show);
  if (end.error) return Fail(Error(*end.error));
  return {};
}

class Session {
 public:
  Session(Conn& conn, Console& console, int in) : conn_(conn), console_(console), in_(in) {}

  Status Run(std::string pending) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(SysError("pipe", "", errno));
    winch_read_ = Fd(fds[0]);
    winch_write_ = Fd(fds[1]);
    const bool terminal = ::isatty(in_) == 1;
    struct sigaction sa {};
    struct sigaction old {};
    if (terminal) {
      g_winch_write = winch_write_.get();
      sa.sa_handler = OnWinch;
      sa.sa_flags = SA_RESTART;
      sigemptyset(&sa.sa_mask);
      ::sigaction(SIGWINCH, &sa, &old);
      if (auto size = WindowSize(in_)) {
        if (Status st = conn_.Write(*size); !st) return st;
      }
    }
    Status result = Loop(std::move(pending), terminal);
    if (terminal) ::sigaction(SIGWINCH, &old, nullptr);
    return result;
  }

 private:
  Status Loop(std::string pending, bool terminal) {
    RawTerminal raw(terminal ? in_ : -1);
    decoder_.Feed(pending);
    if (Status st = Drain(); !st || exit_) return st;
    bool input_open = true;
    char buf[32 * 1024];
    for (;;) {
      const bool take_keys = input_open && to_daemon_.size() < kQueueLimit;
      const auto conn_events = POLLIN | (to_daemon_.empty() ? 0 : POLLOUT);
      pollfd p[3] = {{conn_.fd(), static_cast<short>(conn_events), 0},
                     {take_keys ? in_ : -1, POLLIN, 0},
                     {winch_read_.get(), POLLIN, 0}};
      if (::poll(p, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return Fail(SysError("poll", "", errno));
      }
      if (p[2].revents != 0) {
        while (::read(winch_read_.get(), buf, sizeof buf) > 0) {
        }
        if (auto size = WindowSize(in_)) to_daemon_ += *size;
      }
      if (p[1].revents != 0) {
        const ssize_t n = ::read(in_, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
          input_open = false;
          to_daemon_ += frame::Encode(frame::kEndInput, "");
        } else {
          to_daemon_ +=
              frame::Encode(frame::kInput, std::string_view(buf, static_cast<std::size_t>(n)));
        }
      }
      if ((p[0].revents & POLLOUT) != 0) {
        Result<std::size_t> sent = conn_.WriteSome(to_daemon_);
        // A lost connection ends the session through the read side.
        if (!sent) {
          to_daemon_.clear();
        } else {
          to_daemon_.erase(0, *sent);
        }
      }
      if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        Result<std::string> chunk = conn_.Read();
        if (!chunk) return Fail(chunk.error());
        if (chunk->empty()) return Fail(Error("the daemon ended the session"));
        decoder_.Feed(*chunk);
        if (Status st = Drain(); !st || exit_) return st;
      }
    }
  }

  // Shows output frames; notes the exit status when it arrives.
  Status Drain() {
    for (;;) {
      auto next = decoder_.Next();
      if (!next) return Fail(next.error());
      if (!*next) return {};
      const frame::Frame& f = **next;
      if (f.type == frame::kOutput) {
        console_.out.Write(f.payload);
      } else if (f.type == frame::kExit) {
        int code = 1;
        std::from_chars(f.payload.data(), f.payload.data() + f.payload.size(), code);
        exit_ = code;
        return {};
      }
    }
  }

 public:
  std::optional<int> exit_;

 private:
  Conn& conn_;
  Console& console_;
  int in_;
  Fd winch_read_;
  Fd winch_write_;
  frame::Decoder decoder_;
  std::string to_daemon_;  // whole frames
};

}  // namespace

Status callInteractive(const Request& request, Console& console) {
  const std::string socket = global::RuntimeSocket();
  Result<Conn> conn = Conn::Dial(socket, kDialTimeout);
  if (!conn) return Fail(DialFailure(socket, conn.error()));
  if (Status st = conn->Write(Encode(request)); !st) return st;

  std::string rest;
  bool closed = false;
  Result<std::string> first = FirstLine(*conn, rest, closed);
  if (!first) return Fail(first.error());
  if (*first != frame::kTerminalReady) return PlainReply(*conn, *first + rest, closed, console);

  Session session(*conn, console, STDIN_FILENO);
  Status done = session.Run(std::move(rest));
  if (!done) return done;
  console.exit_status = session.exit_.value_or(1);
  if (*console.exit_status != 0) return Fail(ErrRemote());
  return {};
}

}  // namespace vesk::client

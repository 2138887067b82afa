// Printing a log from its last lines and following it. The follow holds no lock: it reads its
// own descriptor of the file, which stays readable when a stop removes the state directory, and
// watches three things at once: the file growing, the container's process ending (through a
// pidfd, so a recycled pid never counts) and the client leaving.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "container/commands.h"
#include "system/process.h"
#include "util/fd.h"
#include "util/io.h"

namespace vesk::container {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kBlock = 64 * 1024;
// A missed change notice costs at most this much delay.
constexpr milliseconds kPollEvery{500};
// After the process, the daemon writes its last lines about it and removes the state; a follow
// of daemon.log waits that long for them at most.
constexpr milliseconds kCleanupWait{3000};

// The offset where the last `lines` lines begin, reading backwards block by block; a last line
// without a line end counts as a line.
Result<off_t> TailStart(int fd, std::int64_t lines) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return Fail(SysError("stat", "log", errno));
  off_t end = st.st_size;
  if (lines == 0 || end == 0) return end;
  std::string buf(kBlock, '\0');
  std::int64_t seen = 0;
  bool last_byte = true;
  for (off_t pos = end; pos > 0;) {
    const off_t from = std::max<off_t>(0, pos - static_cast<off_t>(kBlock));
    const auto want = static_cast<std::size_t>(pos - from);
    const ssize_t n = io::PRead(fd, buf.data(), want, from);
    if (n < 0) return Fail(SysError("read", "log", errno));
    if (static_cast<std::size_t>(n) != want) return end;  // the file shrank: show it all
    for (std::size_t i = want; i-- > 0;) {
      const bool terminator = buf[i] == '\n';
      // The line end of the very last line does not start a line after it.
      if (terminator && !(last_byte && from + static_cast<off_t>(i) == end - 1)) {
        if (++seen == lines) return from + static_cast<off_t>(i) + 1;
      }
      last_byte = false;
    }
    pos = from;
  }
  return 0;
}

// Copies what the file holds beyond *offset; false when the client is gone.
bool CopyNew(int fd, off_t& offset, Stream& out) {
  std::string buf(kBlock, '\0');
  for (;;) {
    const ssize_t n = io::PRead(fd, buf.data(), buf.size(), offset);
    if (n <= 0) return true;
    offset += n;
    out.Write(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
}

// The client never sends after its request: readable means it closed (or broke) the connection.
bool ClientLeft(int peer) {
  if (peer < 0) return false;
  char b;
  const ssize_t n = recv(peer, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  // Stray bytes: read and forget them.
  (void)!recv(peer, &b, 1, MSG_DONTWAIT);
  return false;
}

// The file is no longer at its path: the clean-up removed the state directory. (Its link count
// says nothing: the copy kept for `logs -previous` may be a second link.)
bool Removed(int fd, const std::string& path) {
  struct stat open_file {
  }, named{};
  if (fstat(fd, &open_file) != 0 || stat(path.c_str(), &named) != 0) return true;
  return open_file.st_dev != named.st_dev || open_file.st_ino != named.st_ino;
}

}  // namespace

Status StreamLog(Stream& out, const std::string& file, std::int64_t tail, bool follow, pid_t pid,
                 bool waitForCleanup) {
  Fd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(Wrap(SysError("open", file, errno), "read logs"));
  off_t offset = 0;
  if (tail >= 0) {
    auto start = TailStart(fd.get(), tail);
    if (!start) return Fail(Wrap(start.error(), "read logs"));
    offset = *start;
  }
  // The process handle is taken before the last look at the file, so nothing written before
  // its end can be missed.
  Fd pidfd;
  if (follow && pid > 0) {
    pidfd = Fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (pidfd.valid() && !system::IsContainerInit(pid)) pidfd.reset();
  }
  const int peer = out.PeerFd();
  if (!CopyNew(fd.get(), offset, out) || !pidfd.valid()) return {};

  Fd notify(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (notify.valid()) (void)inotify_add_watch(notify.get(), file.c_str(), IN_MODIFY);
  char events[4096];
  for (;;) {
    pollfd p[3] = {{pidfd.get(), POLLIN, 0},
                   {notify.valid() ? notify.get() : -1, POLLIN, 0},
                   {peer, POLLIN | POLLRDHUP, 0}};
    const int ready = poll(p, 3, static_cast<int>(kPollEvery.count()));
    if (ready < 0 && errno != EINTR) return {};
    if (p[1].revents != 0) {
      while (read(notify.get(), events, sizeof events) > 0) {
      }
    }
    if (p[2].revents != 0 && ClientLeft(peer)) return {};
    CopyNew(fd.get(), offset, out);
    if (p[0].revents != 0) break;
  }
  // The process has ended: what it wrote is all there. The daemon's lines about the end follow
  // until the clean-up removes the file.
  if (waitForCleanup) {
    const auto deadline = Clock::now() + kCleanupWait;
    while (!Removed(fd.get(), file) && Clock::now() < deadline) {
      pollfd p{peer, POLLIN | POLLRDHUP, 0};
      if (poll(&p, peer >= 0 ? 1 : 0, 50) > 0 && ClientLeft(peer)) return {};
      CopyNew(fd.get(), offset, out);
    }
  }
  CopyNew(fd.get(), offset, out);
  return {};
}

}  // namespace vesk::container

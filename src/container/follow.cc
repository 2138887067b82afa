// Printing a log from its last lines and following it. A log is read with its older part (the
// file its writer rotated out last, resources/log_reader.h) as one stream, block by block, never
// whole. The follow holds no lock: it reads its own descriptors of the files, which stay
// readable when a stop removes the state directory, and watches three things at once: the log
// directory changing (a file growing or a new one put in place), the container's process ending
// (through a pidfd, so a recycled pid never counts) and the client (the connection ending, or any
// byte after the request, ends the follow). After the process, its output writer stores what is
// still in the pipe; the follow goes on until the writer lets go of the directory.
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
#include "resources/log_reader.h"
#include "system/process.h"
#include "util/fd.h"
#include "util/io.h"

namespace vesk::container {
namespace {

using Clock = std::chrono::steady_clock;
using resources::LogReader;
using std::chrono::milliseconds;

constexpr std::size_t kBlock = 64 * 1024;
// A missed change notice costs at most this much delay.
constexpr milliseconds kPollEvery{500};
// After the process, its output writer stores the rest of the output, then the daemon writes its
// last lines about it and removes the state; a follow waits that long for them at most.
constexpr milliseconds kCleanupWait{3000};

// Reads exactly want bytes at offset, across the files; false when fewer are there.
bool ReadExactly(const LogReader& log, char* buf, std::size_t want, off_t offset) {
  for (std::size_t got = 0; got < want;) {
    const ssize_t n = log.Read(buf + got, want - got, offset);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// The offset where the last `lines` lines before end begin, reading backwards block by block; a
// last line without a line end counts as a line.
off_t TailStart(const LogReader& log, off_t end, std::int64_t lines) {
  const off_t begin = log.Begin();
  if (lines == 0 || end <= begin) return end;
  std::string buf(kBlock, '\0');
  std::int64_t seen = 0;
  bool last_byte = true;
  for (off_t pos = end; pos > begin;) {
    const off_t from = std::max<off_t>(begin, pos - static_cast<off_t>(kBlock));
    const auto want = static_cast<std::size_t>(pos - from);
    if (!ReadExactly(log, buf.data(), want, from)) return begin;  // shrank: show it all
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
  return begin;
}

// Copies what the files hold from *offset on, up to limit when it is not negative, through buf.
void CopyNew(const LogReader& log, off_t& offset, Stream& out, std::string& buf, off_t limit = -1) {
  for (;;) {
    std::size_t want = buf.size();
    if (limit >= 0) {
      if (offset >= limit) return;
      want = std::min<std::size_t>(want, static_cast<std::size_t>(limit - offset));
    }
    const ssize_t n = log.Read(buf.data(), want, offset);
    if (n <= 0) return;
    out.Write(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
}

// Everything up to the newest file: what the current one holds, then any file put in its place.
void CopyAll(LogReader& log, off_t& offset, Stream& out, std::string& buf) {
  do {
    CopyNew(log, offset, out, buf);
  } while (log.Advance());
  CopyNew(log, offset, out, buf);
}

// The client sends nothing after its request: readable means it closed or broke the connection,
// or sent a byte it should not have. Either way the follow is over.
bool ClientDone(int peer) {
  if (peer < 0) return false;
  char b;
  const ssize_t n = recv(peer, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n >= 0) return true;
  return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

// Waits up to timeout for the client; true when it is done.
bool ClientDoneWithin(int peer, int timeout_ms) {
  pollfd p{peer, POLLIN | POLLRDHUP, 0};
  return poll(&p, peer >= 0 ? 1 : 0, timeout_ms) > 0 && ClientDone(peer);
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
  auto opened = LogReader::Open(file);
  if (!opened) return Fail(Wrap(opened.error(), "read logs"));
  LogReader& log = *opened;
  // The directory is watched for changes and tells when the output writer is done.
  const std::string dir = file.substr(0, file.rfind('/') + 1);
  Fd dirfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Fd current(open(file.c_str(), O_RDONLY | O_CLOEXEC));
  std::string buf(kBlock, '\0');
  // What the files hold now is printed; a follow goes on from there.
  const off_t end = log.End();
  off_t offset = tail >= 0 ? TailStart(log, end, tail) : log.Begin();
  // The process handle is taken before the last look at the files, so nothing written before
  // its end can be missed.
  Fd pidfd;
  if (follow && pid > 0) {
    pidfd = Fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (pidfd.valid() && !system::IsContainerInit(pid)) pidfd.reset();
  }
  if (!follow) {
    CopyNew(log, offset, out, buf, end);
    return {};
  }
  const int peer = out.PeerFd();
  CopyAll(log, offset, out, buf);
  if (!pidfd.valid()) return {};

  Fd notify(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (notify.valid()) {
    (void)inotify_add_watch(notify.get(), dir.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO);
  }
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
    if (p[2].revents != 0 && ClientDone(peer)) return {};
    CopyAll(log, offset, out, buf);
    if (p[0].revents != 0) break;
  }
  // The process has ended; what it left in the pipe reaches the file until the writer is done.
  const auto deadline = Clock::now() + kCleanupWait;
  while (dirfd.valid() && !resources::WriterDone(dirfd.get()) && Clock::now() < deadline) {
    if (ClientDoneWithin(peer, 20)) return {};
    CopyAll(log, offset, out, buf);
  }
  CopyAll(log, offset, out, buf);
  // The daemon's lines about the end follow until the clean-up removes the file.
  if (waitForCleanup && current.valid()) {
    while (!Removed(current.get(), file) && Clock::now() < deadline) {
      if (ClientDoneWithin(peer, 50)) return {};
      CopyAll(log, offset, out, buf);
    }
  }
  CopyAll(log, offset, out, buf);
  return {};
}

}  // namespace vesk::container

#include "resources/log_writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/fd.h"
#include "util/io.h"

namespace vesk::resources {
namespace {

constexpr const char* kOutput = "output.log";
constexpr const char* kOlder = "output.log.1";
// The names the next files take before they are renamed into place.
constexpr const char* kNextOutput = "output.log.new";
constexpr const char* kNextOlder = "output.log.1.new";

// Positive decimal digits only, or -1.
std::int64_t Bytes(std::string_view text) {
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != text.npos) {
    return -1;
  }
  std::int64_t value = 0;
  for (const char c : text)
    value = value * 10 + (c - '0');
  return value > 0 ? value : -1;
}

Fd OpenOutput(int dir, const char* name, int extra) {
  return Fd(openat(dir, name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | extra, 0644));
}

// Makes the full output.log the older file and starts a new one, in the order the readers rely
// on. When that cannot be done the file starts again empty: the bound holds all the same.
void Rotate(int dir, Fd& current, std::int64_t& size) {
  (void)unlinkat(dir, kNextOutput, 0);
  (void)unlinkat(dir, kNextOlder, 0);
  Fd next = OpenOutput(dir, kNextOutput, O_EXCL);
  if (next.valid() && linkat(dir, kOutput, dir, kNextOlder, 0) == 0 &&
      renameat(dir, kNextOlder, dir, kOlder) == 0 &&
      renameat(dir, kNextOutput, dir, kOutput) == 0) {
    current = std::move(next);
    size = 0;
    return;
  }
  (void)unlinkat(dir, kNextOutput, 0);
  (void)unlinkat(dir, kNextOlder, 0);
  (void)!ftruncate(current.get(), 0);
  size = 0;
}

}  // namespace

std::int64_t OutputCap() {
  const char* env = std::getenv(kOutputCapSetting);
  const std::int64_t value = Bytes(env != nullptr ? env : "");
  if (value < 0) return kDefaultOutputCap;
  return std::max(value, kMinOutputCap);
}

Result<Fd> LockForWriter(const std::string& dir) {
  Fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Fail(SysError("open", dir, errno));
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return Fail(SysError("lock", dir, errno));
  return fd;
}

bool IsLogWriter() {
  const char* v = std::getenv(kLogWriterMarker);
  return v != nullptr && std::string_view(v) == "1";
}

Status CopyBounded(int in, int dir, std::int64_t cap) {
  Fd current = OpenOutput(dir, kOutput, 0);
  if (!current.valid()) return Fail(SysError("open", kOutput, errno));
  struct stat st {};
  std::int64_t size = fstat(current.get(), &st) == 0 ? st.st_size : 0;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    const ssize_t n = io::Read(in, buf.data(), buf.size());
    if (n == 0) return {};
    if (n < 0) return Fail(SysError("read", "output pipe", errno));
    for (std::size_t done = 0; done < static_cast<std::size_t>(n);) {
      if (size >= cap) Rotate(dir, current, size);
      const auto room = static_cast<std::size_t>(cap - size);
      const std::size_t left = static_cast<std::size_t>(n) - done;
      std::size_t chunk = std::min(room, left);
      if (chunk < left) {
        // The file is full before this ends: it ends with the last whole line that fits, so each
        // file (and what is kept) begins with a line. Only a line longer than the cap is cut.
        const std::size_t nl = std::string_view(buf.data() + done, chunk).rfind('\n');
        if (nl != std::string_view::npos) {
          chunk = nl + 1;
        } else if (size > 0) {
          Rotate(dir, current, size);
          continue;
        }
      }
      // A failed write loses this chunk but still counts it, so the file rotates in time.
      (void)io::WriteAll(current.get(), std::string_view(buf.data() + done, chunk));
      size += static_cast<std::int64_t>(chunk);
      done += chunk;
    }
  }
}

void LogWriterMain(int argc, char** argv) {
  // Apart from the daemon's session and process group: neither a terminal's signals nor the end
  // of the daemon's service reach it.
  (void)setsid();
  (void)prctl(PR_SET_NAME, "veskd-log", 0, 0, 0);
  std::signal(SIGPIPE, SIG_IGN);
  const std::int64_t given = argc > 1 ? Bytes(argv[1]) : -1;
  const std::int64_t cap = given < 0 ? kDefaultOutputCap : std::max(given, kMinOutputCap);
  // Every byte is taken off the pipe to its end even when none can be stored.
  if (!CopyBounded(STDIN_FILENO, 3, cap)) {
    static char drain[64 * 1024];
    while (io::Read(STDIN_FILENO, drain, sizeof drain) > 0) {
    }
  }
  std::_Exit(0);
}

}  // namespace vesk::resources

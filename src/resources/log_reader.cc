#include "resources/log_reader.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include "util/io.h"

namespace vesk::resources {
namespace {

bool Same(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

off_t SizeOf(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? st.st_size : 0;
}

// A few tries cover rotations racing the open; a writer rotating faster than that is read from
// its newest file alone.
constexpr int kOpenTries = 8;

}  // namespace

Result<LogReader> LogReader::Open(const std::string& file) {
  LogReader reader(file);
  const std::string older = file + ".1";
  for (int attempt = 0;; ++attempt) {
    Fd current(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!current.valid()) return Fail(SysError("open", file, errno));
    Fd previous(open(older.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat opened {
    }, named{}, prev{};
    // Still the same file at the path after the older part was opened: that part is its
    // predecessor, or the file itself while the writer is between its two renames.
    const bool stable = fstat(current.get(), &opened) == 0 && stat(file.c_str(), &named) == 0 &&
                        Same(opened, named);
    if (stable || attempt + 1 == kOpenTries) {
      if (!stable ||
          (previous.valid() && fstat(previous.get(), &prev) == 0 && Same(prev, opened))) {
        previous.reset();
      }
      reader.current_ = std::move(current);
      reader.older_ = std::move(previous);
      reader.current_base_ = reader.older_.valid() ? SizeOf(reader.older_.get()) : 0;
      return reader;
    }
  }
}

off_t LogReader::Begin() const {
  return older_.valid() ? older_base_ : current_base_;
}

off_t LogReader::End() const {
  return current_base_ + SizeOf(current_.get());
}

ssize_t LogReader::Read(char* buf, std::size_t size, off_t& offset) const {
  if (offset < Begin()) offset = Begin();
  if (offset < current_base_) {
    const ssize_t n = io::PRead(older_.get(), buf, size, offset - older_base_);
    if (n != 0) {
      if (n > 0) offset += n;
      return n;
    }
    // The older part is shorter than it was: go on with the current file.
    offset = current_base_;
  }
  const ssize_t n = io::PRead(current_.get(), buf, size, offset - current_base_);
  if (n > 0) offset += n;
  return n;
}

bool LogReader::Advance() {
  struct stat named {
  }, held{};
  if (stat(path_.c_str(), &named) != 0 || fstat(current_.get(), &held) != 0) return false;
  if (Same(named, held)) return false;
  Fd next(open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!next.valid()) return false;
  older_base_ = current_base_;
  current_base_ += held.st_size;
  older_ = std::move(current_);
  current_ = std::move(next);
  return true;
}

bool WriterDone(int dir) {
  if (flock(dir, LOCK_SH | LOCK_NB) != 0) return errno != EWOULDBLOCK;
  (void)flock(dir, LOCK_UN);
  return true;
}

bool WaitForWriter(int dir, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!WriterDone(dir)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace vesk::resources

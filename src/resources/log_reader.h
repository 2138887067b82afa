// Reading a log file as one stream with its older part: <file>.1, the file the writer rotated out
// last (log_writer.h), then the file itself. Offsets are positions in that stream; they only grow,
// also when a follow moves on to a newer file. A file nobody rotates (daemon.log, the retained
// copies of ended containers) is read the same way, without an older part.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "util/error.h"
#include "util/fd.h"

namespace vesk::resources {

class LogReader {
 public:
  /// Opens the file and its older part as a consistent pair (the older part is the file's own
  /// predecessor); the error is the file's open error.
  static Result<LogReader> Open(const std::string& file);

  /// The first offset still held and the end of what the files hold now.
  off_t Begin() const;
  off_t End() const;
  /// Reads up to size bytes at offset, across the two files: bytes read, 0 at the end, -1 with
  /// errno set. An offset before Begin() reads from Begin().
  ssize_t Read(char* buf, std::size_t size, off_t& offset) const;
  /// When the writer has put a new file at the path, keeps the current one as the older part and
  /// goes on with the new one; true when it did. The file given up holds everything it will.
  bool Advance();

 private:
  explicit LogReader(std::string path) : path_(std::move(path)) {}
  std::string path_;
  Fd older_, current_;
  off_t older_base_ = 0, current_base_ = 0;
};

/// The log directory `dir` (an open descriptor of it) has no writer any more: the output of its
/// container is all in the files.
bool WriterDone(int dir);

/// Waits at most `limit` for WriterDone; its last answer.
bool WaitForWriter(int dir, std::chrono::milliseconds limit);

}  // namespace vesk::resources

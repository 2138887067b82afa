// Reads and writes on descriptors with interrupted calls retried: the one place that knows EINTR
// for plain I/O. Each returns errno-style results, so callers keep their own error texts.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::io {

/// read(2) until it is not interrupted: bytes read, 0 at the end, -1 with errno set.
ssize_t Read(int fd, void* buf, std::size_t size);
/// pread(2) the same way.
ssize_t PRead(int fd, void* buf, std::size_t size, off_t offset);
/// Reads to the end, appending to out: 0, or the errno of the read that failed.
int ReadAll(int fd, std::string& out);
/// Writes all of data with write(2), through short and interrupted writes: 0, or the errno of the
/// write that failed (EIO for one that wrote nothing without saying why).
int WriteAll(int fd, std::string_view data);
/// The same with pwrite(2) from offset.
int PWriteAll(int fd, std::string_view data, off_t offset);
/// The same with send(2) and MSG_NOSIGNAL: a peer that left gives EPIPE, never SIGPIPE.
int SendAll(int fd, std::string_view data);

}  // namespace vesk::io

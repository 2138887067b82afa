#include "util/stream.h"

#include <cerrno>

#include "util/io.h"

namespace vesk {

void FdStream::Write(std::string_view text) {
  // A socket gets send(), so a reader that left costs no SIGPIPE; anything else a plain write. A
  // failed write is the reader's loss: a stream has no one to report it to.
  if (io::SendAll(fd_, text) == ENOTSOCK) io::WriteAll(fd_, text);
}

}  // namespace vesk

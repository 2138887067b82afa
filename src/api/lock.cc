#include "api/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>

namespace vesk::api {
namespace {

const Error kDownloading("image is currently downloading");
constexpr int kAttempts = 3;

std::string DirOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

struct CreateError {
  const char* op;
  int err;
};

// Publishes a locked file at path in one step, so that no one ever sees the file without its
// flock; fails with EEXIST when path exists. Where O_TMPFILE is missing: create, then lock.
std::expected<Fd, CreateError> CreateLocked(const std::string& path) {
  const auto fail = [](const char* op) { return std::unexpected(CreateError{op, errno}); };
  Fd fd(open(DirOf(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
  const bool published = !fd.valid();
  if (published) {
    if (errno != EOPNOTSUPP && errno != EISDIR) return fail("open");
    fd.reset(open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644));
    if (!fd.valid()) return fail("open");
  }
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || write(fd.get(), "1", 1) != 1) {
    auto err = fail("write");
    if (published) unlink(path.c_str());
    return err;
  }
  if (published) return fd;
  const std::string proc = "/proc/self/fd/" + std::to_string(fd.get());
  if (linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    return fail("open");
  }
  return fd;
}

bool SameFile(int fd, const std::string& path) {
  struct stat a {
  }, b{};
  return fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

}  // namespace

const Error& kImageDownloading = kDownloading;

Result<PullLock> PullLock::Acquire(const std::string& path) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto created = CreateLocked(path);
    if (created) return PullLock(path, std::move(*created));
    if (created.error().err != EEXIST) {
      return Fail(SysError(created.error().op, path, created.error().err));
    }
    Fd old(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!old.valid()) {
      if (errno == ENOENT) continue;  // released meanwhile: try again
      return Fail(SysError("open", path, errno));
    }
    if (flock(old.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return Fail(kDownloading);
      return Fail(SysError("flock", path, errno));
    }
    // Its owner is gone. The file must still be the one at path: a live pull may have removed
    // it and another created a new one in between.
    if (SameFile(old.get(), path)) return PullLock(path, std::move(old));
  }
  return Fail(kDownloading);
}

PullLock::~PullLock() {
  if (fd_.valid()) unlink(path_.c_str());
}

}  // namespace vesk::api

// The lock file of a pull: "<store name>.lock", created exclusively with the content "1". It is
// published already holding an flock, which dies with its process: a lock file whose flock can
// be taken belongs to a daemon that ended mid-pull, and a new pull may take it over.
#pragma once

#include <string>

#include "util/error.h"
#include "util/fd.h"

namespace vesk::api {

/// "image is currently downloading": another live pull holds the image's lock.
extern const Error& kImageDownloading;

class PullLock {
 public:
  /// Takes the lock at path, or fails with kImageDownloading while a live pull holds it.
  static Result<PullLock> Acquire(const std::string& path);

  PullLock(PullLock&&) = default;
  PullLock& operator=(PullLock&&) = default;
  /// Removes the lock file, then lets go of the flock.
  ~PullLock();

 private:
  PullLock(std::string path, Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  Fd fd_;
};

}  // namespace vesk::api

#include "network/dir_changes.h"

#include <sys/inotify.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

namespace vesk::network {
namespace {

// What changes a directory's files: an entry made, removed or renamed, a file written or its
// attributes changed (the stat it replaces also saw sizes and times of a file rewritten in place).
constexpr std::uint32_t kContents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB;
// What changes where a path leads: an entry of a directory above made, removed or renamed. The
// watches are then made again along the path, so they follow where it leads now.
constexpr std::uint32_t kEntries = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
// The watched directory itself renamed or removed; the watch then follows the old one or ends.
constexpr std::uint32_t kSelf = IN_DELETE_SELF | IN_MOVE_SELF;
// After any of these some later change might not be reported: the watches are made again.
constexpr std::uint32_t kLost = kSelf | IN_IGNORED | IN_UNMOUNT | IN_Q_OVERFLOW;
// After watches could not be made (the directory is not there), they are tried again at most this
// often; until then every look goes to the file.
constexpr std::chrono::seconds kRearmPause{1};

}  // namespace

DirChanges::DirChanges(std::string dir) : dir_(std::move(dir)) {
  if (!dir_.starts_with('/')) return;
  fd_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd_.valid()) return;
  std::lock_guard lock(drainMu_);
  lastArm_ = std::chrono::steady_clock::now();
  failedArm_ = !Arm();
  armed_ = !failedArm_;
}

bool DirChanges::Arm() {
  std::vector<int> made;
  const int self = inotify_add_watch(fd_.get(), dir_.c_str(), kContents | kSelf | IN_ONLYDIR);
  bool ok = self >= 0;
  for (std::size_t end = dir_.find_last_of('/'); ok && end != std::string::npos;
       end = end == 0 ? std::string::npos : dir_.find_last_of('/', end - 1)) {
    // Added to any mask already there: a path such as "/a/b/" names one directory twice.
    const std::string above = end == 0 ? std::string("/") : dir_.substr(0, end);
    const int wd =
        inotify_add_watch(fd_.get(), above.c_str(), kEntries | kSelf | IN_ONLYDIR | IN_MASK_ADD);
    ok = wd >= 0;
    if (ok && wd != self) made.push_back(wd);
  }
  // Watches of directories the path no longer leads to go; their last events are not counted.
  for (const int old : above_) {
    if (old != self && std::find(made.begin(), made.end(), old) == made.end()) {
      inotify_rm_watch(fd_.get(), old);
    }
  }
  if (self_ >= 0 && self_ != self && std::find(made.begin(), made.end(), self_) == made.end()) {
    inotify_rm_watch(fd_.get(), self_);
  }
  self_ = self;
  above_ = std::move(made);
  return ok;
}

std::uint64_t DirChanges::Generation() {
  if (!fd_.valid()) return 0;
  if (armed_.load()) {
    int queued = 0;
    if (ioctl(fd_.get(), FIONREAD, &queued) == 0 && queued == 0) return generation_.load();
  }
  std::lock_guard lock(drainMu_);
  // Counted before any event leaves the queue: a thread that finds the queue empty because this
  // one took the events reads the new number after it.
  generation_.fetch_add(1);
  bool lost = !armed_.load();
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = read(fd_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      if (e->wd == self_) {
        if ((e->mask & kLost) != 0) lost = true;
      } else if (std::find(above_.begin(), above_.end(), e->wd) != above_.end() ||
                 (e->mask & IN_Q_OVERFLOW) != 0) {
        // An entry above made, removed or renamed: the path may lead elsewhere now.
        lost = true;
      }
      at += sizeof(inotify_event) + e->len;
    }
  }
  if (lost) {
    armed_ = false;
    const auto now = std::chrono::steady_clock::now();
    if (failedArm_ && now - lastArm_ < kRearmPause) return 0;
    lastArm_ = now;
    failedArm_ = !Arm();
    if (failedArm_) return 0;
    // Files checked before the watches were made again may have changed unseen.
    generation_.fetch_add(1);
    armed_ = true;
  }
  return generation_.load();
}

}  // namespace vesk::network

// Whether anything in a directory, or on the path to it, may have changed since a given moment,
// answered without looking at the files. The kernel queues an inotify event inside the very call
// that renames, writes or removes a file, before that call returns; so when the queue is empty,
// nothing changed since the events were last taken, and a file checked since then is still what
// it was. A look costs one cheap system call (FIONREAD) instead of a stat that walks the path.
//
// One instance per networks directory watches its entries and files and the entries of every
// directory above it. Any queued event bumps the change count before the events are taken off the
// queue; a name lookup (NetFilesReader::Snapshot) serves the decoded record without a stat while
// the count is the one it was checked under, and otherwise stats the path again (identity, size
// and times; decoded again only when those differ). A lost watch (a directory of the path renamed,
// replaced or removed, a link on the path replaced, the queue overflowed) makes the watches again
// along the path; while they cannot be made, every lookup stats the file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "util/fd.h"

namespace vesk::network {

class DirChanges {
 public:
  /// `dir` is an absolute path; its entries and contents are watched, and the entries of every
  /// directory above it, so that a directory of the path renamed, replaced or removed is seen too.
  explicit DirChanges(std::string dir);

  /// A number that stays the same while nothing watched has changed: a file checked after this
  /// call returned n is still current as long as a later call returns n again. 0 when changes
  /// cannot be watched now (no inotify, a watch lost and not yet made again): then nothing can
  /// be taken as unchanged.
  std::uint64_t Generation();

 private:
  // Adds every watch to the one inotify instance (again, after one was lost or the path changed),
  // and drops those of directories the path no longer leads to.
  bool Arm();

  const std::string dir_;
  Fd fd_;
  std::mutex drainMu_;  // one thread at a time takes events off the queue
  std::atomic<std::uint64_t> generation_{1};
  std::atomic<bool> armed_{false};
  std::chrono::steady_clock::time_point lastArm_{};
  bool failedArm_ = false;
  int self_ = -1;           // the watch of the directory
  std::vector<int> above_;  // the watches of the directories above it
};

}  // namespace vesk::network

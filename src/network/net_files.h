// The network files under their lock. One reader/writer lock orders every access to the network
// files of the process; a NetFilesReader or NetFilesWriter holds it (shared or exclusive) for as
// long as it lives, and the files are read and written only through one. So a read-modify-write
// is one writer's lifetime, and no code can reach a file while assuming a lock someone else took.
// The hosts lock of package hosts is never taken while either lives.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "network/net.h"
#include "util/error.h"

namespace vesk::network {

/// "network not found": a network file that does not exist. Compare with err.Is().
extern const Error& ErrNetworkNotFound;

/// Shared access: any number of readers at once, no writer meanwhile.
class NetFilesReader {
 public:
  /// Waits for the lock; `dir` holds the files.
  explicit NetFilesReader(std::string dir);

  /// The network's record as its file holds it. A missing file is ErrNetworkNotFound.
  [[nodiscard]] Result<Net> Load(const std::string& name) const;
  /// The record Load would give, or null on any failure. The decoded record is kept
  /// process-wide and served again while the file has the same identity, size and times, so
  /// an unchanged file costs one stat.
  std::shared_ptr<const Net> Snapshot(const std::string& name) const;

 private:
  std::shared_lock<std::shared_mutex> lock_;
  std::string dir_;
};

/// Exclusive access, for a read-modify-write of network files.
class NetFilesWriter {
 public:
  /// Waits for the lock; `dir` holds the files.
  explicit NetFilesWriter(std::string dir);

  /// As NetFilesReader::Load.
  [[nodiscard]] Result<Net> Load(const std::string& name) const;
  /// Writes "<name>.json.tmp" and renames it over "<name>.json": the old file stays intact until
  /// the rename, and a failed rename leaves the .tmp behind.
  [[nodiscard]] Status Save(const Net& n) const;

 private:
  std::unique_lock<std::shared_mutex> lock_;
  std::string dir_;
};

}  // namespace vesk::network

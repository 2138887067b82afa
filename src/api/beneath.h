// Writes confined to one directory tree (the staging directory of a pull). Every path is
// resolved by the kernel beneath the tree's root (openat2 RESOLVE_BENEATH): links already
// unpacked are followed while they stay inside and refused when they would lead out, so a chain
// of individually harmless links cannot carry a later entry outside the image.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/fd.h"

namespace vesk::api {

class Beneath {
 public:
  /// Opens root, which must be a directory. Paths below are relative to it and already clean.
  static Result<Beneath> Open(const std::string& root);

  /// Makes rel and its missing parents, each with mode; an existing directory is left as is.
  Status MkdirAll(std::string_view rel, mode_t mode);
  /// Opens rel for writing, created with mode when absent, truncated when present.
  Result<Fd> CreateFile(std::string_view rel, mode_t mode);
  /// A symbolic link at rel holding target as given.
  Status Symlink(std::string_view target, std::string_view rel);
  /// A hard link at rel to the file at source; the parents must exist.
  Status Link(std::string_view source, std::string_view rel);
  /// Removes rel and everything below it, never following links; a missing rel is no error.
  Status RemoveAll(std::string_view rel);

  /// Opens rel for writing; it must not exist yet (a link there is never followed).
  Result<Fd> CreateNew(std::string_view rel, mode_t mode);
  /// CreateNew, Symlink and Link answering only the errno of a failure (0 on success), for a
  /// first try whose "exists" or "no parent" the caller mends before trying again.
  int TryCreateNew(std::string_view rel, mode_t mode, Fd& out);
  int TrySymlink(std::string_view target, std::string_view rel);
  int TryLink(std::string_view source, std::string_view rel);
  /// Removes what is at rel without following a link there; an existing directory stays when
  /// keep_dir is set. Nothing there, or no parent, is no error.
  Status Clear(std::string_view rel, bool keep_dir);
  /// Owner and all mode bits (set-user-ID, set-group-ID and sticky included) of rel; a link at
  /// rel itself is changed in owner only.
  Status SetOwnerMode(std::string_view rel, uid_t uid, gid_t gid, mode_t mode);
  /// The directory rel as the kernel resolves it beneath the root, relative to the root ("."
  /// for the root itself): links on the way are followed.
  Result<std::string> Resolved(std::string_view rel) const;
  /// The names in directory rel, each with whether it is a directory (links never count as one).
  Result<std::vector<std::pair<std::string, bool>>> List(std::string_view rel) const;
  /// Whether rel exists, links followed beneath the root.
  bool Exists(std::string_view rel) const;

  /// The full path of rel, for messages.
  std::string Shown(std::string_view rel) const;

 private:
  Beneath(std::string root, Fd fd) : root_(std::move(root)), fd_(std::move(fd)) {}
  Result<Fd> OpenDir(std::string_view rel) const;

  std::string root_;
  Fd fd_;
};

/// The error for a path whose resolution would leave the tree.
bool IsEscape(const Error& err);

}  // namespace vesk::api

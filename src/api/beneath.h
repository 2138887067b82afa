// Writes confined to one directory tree (the staging directory of a pull). Every path is
// resolved by the kernel beneath the tree's root (openat2 RESOLVE_BENEATH): links already
// unpacked are followed while they stay inside and refused when they would lead out, so a chain
// of individually harmless links cannot carry a later entry outside the image.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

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

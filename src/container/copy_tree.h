// The project tree of a COPY as a list of entries, and the manifest that remembers the list of
// the last copy. An entry holds what decides whether its copy is still good: type, permission
// bits, and for a file the size, change times and inode, for a link its text. Owners and times
// are not part of what a copy shows (copies belong to the daemon and carry the time of copying),
// but a change of either moves the change time, so such an entry is copied again anyway.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace vesk::container {

struct TreeEntry {
  enum class Kind : char { kDir = 'd', kFile = 'f', kLink = 'l' };
  std::string path;  // relative to the tree's top, "" for the top itself
  Kind kind = Kind::kFile;
  mode_t perm = 0;  // permission bits only
  std::uint64_t size = 0;
  std::uint64_t ino = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;  // -1: not to be trusted, copy again next time
  std::string link;           // a link's text
};

/// The tree below source in copy order: a directory before its contents, names in lexical
/// order, links not followed. FIFOs, sockets and device nodes are left out, as the copy leaves
/// them out. Errors name the entry ("lstat <path>: <cause>").
Result<std::vector<TreeEntry>> ScanTree(const std::string& source);

/// Whether the copy of `was` is still a copy of `now` (same path assumed).
bool SameEntry(const TreeEntry& was, const TreeEntry& now);

struct Manifest {
  std::string header;  // what the entries were copied for (layout, image, creation mask)
  std::vector<TreeEntry> entries;
};

std::string EncodeManifest(const Manifest& m);
/// None for text that is not a whole manifest (cut short, another format, damaged).
std::optional<Manifest> DecodeManifest(std::string_view text);

}  // namespace vesk::container

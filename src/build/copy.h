// COPY and ADD into a stage's tree: sources are cleaned paths (globs allowed) inside a source
// root (the build context, another stage's tree or an image of the store), never outside it;
// every write into the tree goes through api::Beneath, so a link the tree holds cannot carry a
// copied file out of it. A directory's contents are copied, not the directory; owners are root
// or --chown's, modes the source's or --chmod's. ADD unpacks a local tar archive (plain, gzip or
// zstd) into the destination instead of copying it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace vesk::build {

struct CopySpec {
  std::string source_root;           // absolute
  std::vector<std::string> sources;  // as written, variables expanded
  std::string dest;                  // absolute inside the tree
  bool dest_is_dir = false;          // written with a final "/"
  bool unpack = false;               // ADD
  uid_t uid = 0;
  gid_t gid = 0;
  std::optional<mode_t> mode;  // --chmod
};

/// The paths (relative to the source root) that the sources name, globs matched in name order.
Result<std::vector<std::string>> ResolveSources(const std::string& root,
                                                const std::vector<std::string>& sources);

/// Copies into tree; returns what was copied, relative to the source root.
Status CopyInto(const CopySpec& spec, const std::string& tree);

/// The uid and gid of --chown=user[:group], names looked up in the tree's /etc/passwd and
/// /etc/group.
Result<std::pair<uid_t, gid_t>> ResolveOwner(const std::string& tree, std::string_view spec);

/// A digest of what the sources name: paths, types, modes, link targets and contents.
Result<std::string> SourceDigest(const std::string& root, const std::vector<std::string>& paths);

}  // namespace vesk::build

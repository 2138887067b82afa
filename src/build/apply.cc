/*
 * Walks the overlay's upper directory depth first and replays each entry onto the stage tree
 * through api::Beneath, which does the removals, directory creation and path resolution inside the
 * tree. ApplyUpper opens the tree and starts Applier::Dir at the upper root. Dir lists a directory
 * and passes each child that is not in skip to One. One deletes whiteouts, merges directories
 * before recursing into them, and renames every other entry into its resolved place.
 */
#include "build/apply.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

#include <cerrno>
#include <vector>

#include "api/beneath.h"

namespace vesk::build {
namespace {

// A missing or unreadable directory yields no names, so it adds nothing to the tree.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  return names;
}

bool Opaque(const std::string& dir) {
  char value[4] = {};
  // The attribute counts only if it is exactly the single byte y; anything else, including a value
  // too long for the four bytes, reads as not opaque.
  const ssize_t n = lgetxattr(dir.c_str(), "trusted.overlay.opaque", value, sizeof value);
  return n == 1 && value[0] == 'y';
}

class Applier {
 public:
  Applier(const std::string& upper, const std::string& tree, api::Beneath& root,
          const std::set<std::string>& skip)
      : upper_(upper), tree_(tree), root_(root), skip_(skip) {}

  Status Dir(const std::string& rel) {
    const std::string dir = rel.empty() ? upper_ : upper_ + "/" + rel;
    for (const auto& n : Names(dir)) {
      const std::string child = rel.empty() ? n : rel + "/" + n;
      if (skip_.contains(child)) continue;
      if (auto st = One(child); !st) return st;
    }
    return {};
  }

 private:
  Status One(const std::string& rel) {
    const std::string from = upper_ + "/" + rel;
    struct stat st {};
    if (lstat(from.c_str(), &st) != 0) return Fail(SysError("lstat", from, errno));
    // A character device with number 0:0 is the overlay's whiteout, and the entry is deleted from
    // the tree.
    if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(0, 0)) return root_.RemoveAll(rel);
    if (S_ISDIR(st.st_mode)) {
      // An opaque directory hides everything below it, so the tree's copy is removed whole before
      // it is made again.
      if (Opaque(from)) {
        if (auto removed = root_.RemoveAll(rel); !removed) return removed;
      } else if (auto cleared = root_.Clear(rel, true); !cleared) {
        return cleared;
      }
      if (auto made = root_.MkdirAll(rel, 0755); !made) return made;
      // The tree's directory takes the upper directory's owner and permission bits.
      if (auto meta = root_.SetOwnerMode(rel, st.st_uid, st.st_gid, st.st_mode & 07777); !meta) {
        return meta;
      }
      return Dir(rel);
    }
    if (auto cleared = root_.Clear(rel, false); !cleared) return cleared;
    const std::size_t slash = rel.rfind('/');
    std::string parent = ".";
    if (slash != std::string::npos) {
      auto resolved = root_.Resolved(rel.substr(0, slash));
      if (!resolved) return Fail(resolved.error());
      parent = *resolved;
    }
    // rel "etc/hosts" goes to tree/<resolved etc>/hosts, and a top-level rel goes to tree/rel.
    const std::string to = tree_ + "/" + (parent == "." ? "" : parent + "/") +
                           rel.substr(slash == std::string::npos ? 0 : slash + 1);
    // rename moves the upper's inode itself rather than copying its content, so both paths must be
    // on one file system.
    if (std::rename(from.c_str(), to.c_str()) != 0) {
      return Fail(Errorf("rename {} {}: {}", from, to, ErrnoText(errno)));
    }
    return {};
  }

  const std::string& upper_;
  const std::string& tree_;
  api::Beneath& root_;
  const std::set<std::string>& skip_;
};

}  // namespace

Status ApplyUpper(const std::string& upper, const std::string& tree,
                  const std::set<std::string>& skip) {
  auto root = api::Beneath::Open(tree);
  if (!root) return Fail(root.error());
  Applier applier(upper, tree, *root, skip);
  return applier.Dir("");
}

}  // namespace vesk::build

/*
 * Carries out COPY and ADD. ResolveSources turns each source into paths relative to the source
 * root, expanding globs over sorted directory listings. CopyInto opens the destination tree
 * through api::Beneath and hands each path to a Copier, which recreates directories, links and
 * regular files with the spec's owner and mode. For ADD, a recognised archive is instead unpacked
 * through api::convertLayer. ResolveOwner turns a --chown spec into ids from the tree's passwd and
 * group files. SourceDigest hashes paths, modes, link targets and contents in the same sorted
 * order, for the build cache.
 */
#include "build/copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "api/beneath.h"
#include "api/extract.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/io.h"
#include "util/path.h"
#include "util/sha256.h"

namespace vesk::build {
namespace {

// Any of "*", "?" or "[" makes a segment a pattern for fnmatch.
bool HasGlob(std::string_view s) {
  return s.find_first_of("*?[") != std::string_view::npos;
}

// A directory that cannot be opened yields an empty list rather than an error. Names are sorted so
// copies, globs and digests always visit entries in the same order.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// "a/b" gives {"a","b"}, "a//b" gives {"a","","b"}, and an empty string gives {""}.
std::vector<std::string> Segments(const std::string& rel) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= rel.size()) {
    const std::size_t slash = rel.find('/', start);
    out.push_back(rel.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

void Glob(const std::string& root, const std::string& rel, const std::vector<std::string>& segs,
          std::size_t i, std::vector<std::string>& out) {
  if (i == segs.size()) {
    out.push_back(rel);
    return;
  }
  const std::string dir = rel.empty() ? root : root + "/" + rel;
  if (!HasGlob(segs[i])) {
    const std::string next = rel.empty() ? segs[i] : rel + "/" + segs[i];
    struct stat st {};
    if (lstat((root + "/" + next).c_str(), &st) == 0) Glob(root, next, segs, i + 1, out);
    return;
  }
  for (const auto& n : Names(dir)) {
    if (fnmatch(segs[i].c_str(), n.c_str(), 0) == 0) {
      Glob(root, rel.empty() ? n : rel + "/" + n, segs, i + 1, out);
    }
  }
}

// Makes rel and its missing parents; the ones made get the copy's owner, as the common tools
// give them.
Status MkdirOwned(api::Beneath& tree, const std::string& rel, uid_t uid, gid_t gid) {
  // Prefixes are visited in order ("a", "a/b", "a/b/c"), so each MkdirAll makes one level.
  // Directories that already exist keep their owner and mode.
  if (rel == "." || rel.empty()) return {};
  std::size_t at = 0;
  for (;;) {
    const std::size_t slash = rel.find('/', at);
    const std::string part = rel.substr(0, slash);
    if (!tree.Exists(part)) {
      if (auto made = tree.MkdirAll(part, 0755); !made) return made;
      if (auto owned = tree.SetOwnerMode(part, uid, gid, 0755); !owned) return owned;
    }
    if (slash == std::string::npos) return {};
    at = slash + 1;
  }
}

// The source's file at rel into the tree at dest.
class Copier {
 public:
  Copier(const CopySpec& spec, api::Beneath& tree) : spec_(spec), tree_(tree) {}

  // Devices, sockets and pipes are skipped without error.
  Status Any(const std::string& from, const std::string& dest) {
    struct stat st {};
    if (lstat(from.c_str(), &st) != 0) return Fail(SysError("lstat", from, errno));
    if (S_ISDIR(st.st_mode)) {
      if (auto made = Dir(dest, st); !made) return made;
      for (const auto& n : Names(from)) {
        if (auto st2 = Any(from + "/" + n, Join(dest, n)); !st2) return st2;
      }
      return {};
    }
    if (S_ISLNK(st.st_mode)) return Link(from, dest);
    if (S_ISREG(st.st_mode)) return File(from, dest, st);
    return {};
  }

  // "." is the tree's root itself, whose owner and mode are left alone. Otherwise the mode is
  // --chmod's if given, else the source's permission bits.
  Status Dir(const std::string& dest, const struct stat& st) {
    if (dest == ".") return {};
    if (auto cleared = tree_.Clear(dest, true); !cleared) return cleared;
    if (auto made = MkdirOwned(tree_, dest, spec_.uid, spec_.gid); !made) return made;
    return tree_.SetOwnerMode(dest, spec_.uid, spec_.gid, spec_.mode.value_or(st.st_mode & 07777));
  }

 private:
  static std::string Join(const std::string& dir, const std::string& name) {
    return dir == "." ? name : dir + "/" + name;
  }

  // For "a/b/f", "a/b" is made; a bare "f" needs no parents.
  Status Parents(const std::string& dest) {
    const std::size_t slash = dest.rfind('/');
    if (slash == std::string::npos) return {};
    return MkdirOwned(tree_, dest.substr(0, slash), spec_.uid, spec_.gid);
  }

  // The link target is copied as it stands, not resolved.
  Status Link(const std::string& from, const std::string& dest) {
    std::string target(PATH_MAX, '\0');
    const ssize_t n = readlink(from.c_str(), target.data(), target.size());
    if (n < 0) return Fail(SysError("readlink", from, errno));
    target.resize(static_cast<std::size_t>(n));
    if (auto made = Parents(dest); !made) return made;
    if (auto cleared = tree_.Clear(dest, false); !cleared) return cleared;
    if (auto made = tree_.Symlink(target, dest); !made) return made;
    return tree_.SetOwnerMode(dest, spec_.uid, spec_.gid, 0777);
  }

  // The file is created 0600 and gets its owner and mode only after its data is written. The mode
  // is set after the owner so that bits a change of owner can clear are kept.
  Status File(const std::string& from, const std::string& dest, const struct stat& st) {
    Fd in(open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!in.valid()) return Fail(SysError("open", from, errno));
    if (auto made = Parents(dest); !made) return made;
    if (auto cleared = tree_.Clear(dest, false); !cleared) return cleared;
    auto out = tree_.CreateNew(dest, 0600);
    if (!out) return Fail(out.error());
    const std::string shown = tree_.Shown(dest);
    char buf[128 * 1024];
    for (;;) {
      const ssize_t n = io::Read(in.get(), buf, sizeof buf);
      if (n < 0) return Fail(SysError("read", from, errno));
      if (n == 0) break;
      if (const int err = io::WriteAll(out->get(), {buf, static_cast<std::size_t>(n)}); err != 0) {
        return Fail(SysError("write", shown, err));
      }
    }
    // The source's access and modification times carry over.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    (void)futimens(out->get(), times);  // a time is no reason to fail a build
    if (fchown(out->get(), spec_.uid, spec_.gid) != 0) return Fail(SysError("chown", shown, errno));
    if (fchmod(out->get(), spec_.mode.value_or(st.st_mode & 07777)) != 0) {
      return Fail(SysError("chmod", shown, errno));
    }
    return {};
  }

  const CopySpec& spec_;
  api::Beneath& tree_;
};

// Adapts an open archive file to the LayerStream that convertLayer reads. Read returns 0 at end of
// file.
class FileLayer final : public api::LayerStream {
 public:
  FileLayer(Fd fd, api::Compression c) : fd_(std::move(fd)), c_(c) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    const ssize_t n = io::Read(fd_.get(), buf.data(), buf.size());
    if (n < 0) return Fail(SysError("read", "archive", errno));
    return static_cast<std::size_t>(n);
  }
  api::Compression compression() const override { return c_; }

 private:
  Fd fd_;
  api::Compression c_;
};

// The compression of a tar archive, or nothing when the file is no archive.
std::optional<api::Compression> ArchiveKind(const std::string& file) {
  Fd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  unsigned char head[512] = {};
  const ssize_t n = io::Read(fd.get(), head, sizeof head);
  if (n >= 2 && head[0] == 0x1f && head[1] == 0x8b) return api::Compression::kGzip;
  if (n >= 4 && head[0] == 0x28 && head[1] == 0xb5 && head[2] == 0x2f && head[3] == 0xfd) {
    return api::Compression::kZstd;
  }
  if (n == 512 && std::string_view(reinterpret_cast<char*>(head) + 257, 5) == "ustar") {
    return api::Compression::kNone;
  }
  return std::nullopt;
}

// "1000" gives 1000. Empty text, a sign, trailing characters such as "1000x", or overflow give
// nothing.
std::optional<std::uint32_t> Number(std::string_view s) {
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The numeric field (2: uid or gid) of name in an /etc/passwd or /etc/group text.
std::optional<std::uint32_t> Lookup(const std::string& text, std::string_view name,
                                    std::size_t field) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::vector<std::string> cols;
    for (std::string_view line = std::string_view(text).substr(start, nl - start);;) {
      const std::size_t colon = line.find(':');
      cols.emplace_back(line.substr(0, colon));
      if (colon == std::string_view::npos) break;
      line.remove_prefix(colon + 1);
    }
    start = nl + 1;
    if (cols.size() > field && cols[0] == name) return Number(cols[field]);
  }
  return std::nullopt;
}

// The real path of rel inside root, its links followed, refused when it leads out.
Result<std::string> Resolve(const std::string& root, const std::string& rel) {
  char real_root[PATH_MAX];
  char real[PATH_MAX];
  if (realpath(root.c_str(), real_root) == nullptr) return Fail(SysError("realpath", root, errno));
  const std::string full = root + "/" + rel;
  if (realpath(full.c_str(), real) == nullptr) return Fail(SysError("realpath", full, errno));
  const std::string base(real_root);
  const std::string got(real);
  if (got != base && !got.starts_with(base + "/")) {
    return Fail(Errorf("{}: its link leads out of the build context", rel));
  }
  return got;
}

// stat follows a final link, so a link to a directory counts as a directory.
bool IsDir(const api::Beneath& root, const std::string& tree, const std::string& rel) {
  auto at = root.Resolved(rel);
  struct stat st {};
  return at && stat((tree + "/" + *at).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Cleaning with a leading "/" keeps ".." from climbing out: "../x" becomes "x". "." and "/" give
// an empty path, which stands for the root itself. Literal paths are checked with lstat, so a
// dangling link still resolves. A glob that matches nothing fails. Duplicates are kept.
Result<std::vector<std::string>> ResolveSources(const std::string& root,
                                                const std::vector<std::string>& sources) {
  std::vector<std::string> out;
  for (const auto& s : sources) {
    const std::string rel = path::Clean("/" + s).substr(1);
    if (rel.empty()) {
      out.emplace_back();
      continue;
    }
    if (!HasGlob(rel)) {
      struct stat st {};
      if (lstat((root + "/" + rel).c_str(), &st) != 0) {
        return Fail(Errorf("{}: not found in the build context", s));
      }
      out.push_back(rel);
      continue;
    }
    std::vector<std::string> matched;
    Glob(root, "", Segments(rel), 0, matched);
    if (matched.empty()) return Fail(Errorf("{}: no source files match", s));
    out.insert(out.end(), matched.begin(), matched.end());
  }
  return out;
}

Status CopyInto(const CopySpec& spec, const std::string& tree) {
  auto paths = ResolveSources(spec.source_root, spec.sources);
  if (!paths) return Fail(paths.error());
  auto root = api::Beneath::Open(tree);
  if (!root) return Fail(root.error());
  const std::string clean = path::Clean(spec.dest);
  // A destination of "/" becomes ".", the tree's root.
  const std::string dest = clean == "/" ? std::string(".") : clean.substr(1);
  Copier copier(spec, *root);
  // Sources go under dest by their base name when dest ends in "/", when there are several paths,
  // or when dest already exists as a directory. Otherwise the single source is written to dest
  // itself.
  const bool into_dir = spec.dest_is_dir || paths->size() > 1 || IsDir(*root, tree, dest);
  for (const auto& rel : *paths) {
    std::string from = rel.empty() ? spec.source_root : spec.source_root + "/" + rel;
    struct stat st {};
    if (lstat(from.c_str(), &st) != 0) return Fail(SysError("lstat", from, errno));
    // Only a source named directly is followed; links found inside copied directories are copied
    // as links.
    if (S_ISLNK(st.st_mode)) {
      // A source named itself is what its link leads to, as long as that stays in the source.
      auto resolved = Resolve(spec.source_root, rel);
      if (!resolved) return Fail(resolved.error());
      from = *resolved;
      if (lstat(from.c_str(), &st) != 0) return Fail(SysError("lstat", from, errno));
    }
    // A directory's contents go into dest, not the directory itself. dest is made with the copy's
    // owner, but the source directory's mode is not applied to it.
    if (S_ISDIR(st.st_mode)) {
      if (dest != ".") {
        if (auto made = MkdirOwned(*root, dest, spec.uid, spec.gid); !made) return made;
      }
      for (const auto& n : Names(from)) {
        if (auto ok = copier.Any(from + "/" + n, dest == "." ? n : dest + "/" + n); !ok) return ok;
      }
      continue;
    }
    // Only a regular file that ArchiveKind recognises is unpacked; every other ADD source falls
    // through to a plain copy.
    if (spec.unpack && S_ISREG(st.st_mode)) {
      if (auto kind = ArchiveKind(from)) {
        if (dest != ".") {
          if (auto made = MkdirOwned(*root, dest, spec.uid, spec.gid); !made) return made;
        }
        // convertLayer takes a plain path, so dest is first resolved through Beneath inside the
        // tree.
        auto at = root->Resolved(dest);
        if (!at) return Fail(at.error());
        Fd fd(open(from.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) return Fail(SysError("open", from, errno));
        FileLayer layer(std::move(fd), *kind);
        if (auto unpacked = api::convertLayer(layer, *at == "." ? tree : tree + "/" + *at);
            !unpacked) {
          return Fail(Wrap(unpacked.error(), "unpack " + rel));
        }
        continue;
      }
    }
    // "a/b/c.txt" gives "c.txt". Without a slash, rfind returns npos, and npos+1 wraps to 0, which
    // takes the whole name.
    const std::string base = rel.substr(rel.rfind('/') + 1);
    const std::string target = into_dir ? (dest == "." ? base : dest + "/" + base) : dest;
    if (auto ok = copier.Any(from, target); !ok) return ok;
  }
  return {};
}

// "1000" alone gives uid and gid 1000. "app" alone gives the passwd uid and the gid of group
// "app", falling back to app's primary group in passwd. With an explicit group there is no such
// fallback. Missing files leave only numeric ids working.
Result<std::pair<uid_t, gid_t>> ResolveOwner(const std::string& tree, std::string_view spec) {
  const std::size_t colon = spec.find(':');
  const std::string_view user = spec.substr(0, colon);
  const std::string_view group = colon == std::string_view::npos ? user : spec.substr(colon + 1);
  const std::string passwd = files::Read(tree + "/etc/passwd").value_or("");
  const std::string groups = files::Read(tree + "/etc/group").value_or("");
  auto uid = Number(user);
  if (!uid) uid = Lookup(passwd, user, 2);
  if (!uid) return Fail(Errorf("unknown user {} in --chown", user));
  std::optional<std::uint32_t> gid = Number(group);
  if (!gid) gid = Lookup(groups, group, 2);
  if (!gid && colon == std::string_view::npos) gid = Lookup(passwd, user, 3);
  if (!gid) return Fail(Errorf("unknown group {} in --chown", group));
  return std::pair<uid_t, gid_t>{*uid, *gid};
}

// Each entry adds its path and octal mode, then its link target or its contents, with directories
// walked in sorted order. Owners and times are not hashed, so touching a file leaves the digest
// unchanged.
Result<std::string> SourceDigest(const std::string& root, const std::vector<std::string>& paths) {
  Sha256 hash;
  const auto walk = [&](const auto& self, const std::string& rel) -> Status {
    const std::string full = rel.empty() ? root : root + "/" + rel;
    struct stat st {};
    if (lstat(full.c_str(), &st) != 0) return Fail(SysError("lstat", full, errno));
    hash.Update(fmt::format("{}\n{:o}\n", rel, st.st_mode));
    if (S_ISDIR(st.st_mode)) {
      for (const auto& n : Names(full)) {
        if (auto ok = self(self, rel.empty() ? n : rel + "/" + n); !ok) return ok;
      }
    } else if (S_ISLNK(st.st_mode)) {
      std::string target(PATH_MAX, '\0');
      const ssize_t n = readlink(full.c_str(), target.data(), target.size());
      if (n > 0) hash.Update(std::string_view(target.data(), static_cast<std::size_t>(n)));
    } else if (S_ISREG(st.st_mode)) {
      Fd fd(open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      if (!fd.valid()) return Fail(SysError("open", full, errno));
      char buf[128 * 1024];
      for (;;) {
        const ssize_t n = io::Read(fd.get(), buf, sizeof buf);
        if (n < 0) return Fail(SysError("read", full, errno));
        if (n == 0) break;
        hash.Update(std::string_view(buf, static_cast<std::size_t>(n)));
      }
    }
    return {};
  };
  // The order of paths feeds the hash, so the same sources in another order give another digest.
  for (const auto& p : paths) {
    if (auto ok = walk(walk, p); !ok) return Fail(ok.error());
  }
  return hash.HexDigest();
}

}  // namespace vesk::build

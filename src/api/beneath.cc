/*
 * Confines file operations to a directory tree: Beneath::Open keeps an O_PATH descriptor of the
 * root, and paths are resolved from it by openat2 with RESOLVE_BENEATH and RESOLVE_NO_MAGICLINKS,
 * so neither ".." nor a symlink can carry a lookup outside. Calls that act on a final name
 * (symlink, link, unlink, removal) open only the parent that way and then use the *at call on the
 * last component, which is not followed. A lookup refused for leaving the tree fails with EXDEV,
 * which becomes an error wrapping kEscape that IsEscape detects; the Try methods return the raw
 * errno instead.
 */
#include "api/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "util/dir.h"

namespace vesk::api {
namespace {

// One shared error value; Wrap keeps its identity, so IsEscape matches it however it was wrapped.
const Error kEscape("path escapes the image directory");

constexpr unsigned long long kResolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;

// An empty rel means the root itself. A mode is passed only with O_CREAT, since openat2 refuses a
// nonzero mode otherwise. EINTR and EAGAIN are retried, the latter being openat2's answer when a
// concurrent rename disturbs a confined lookup; other failures return -1 with errno set.
int OpenBeneath(int root, std::string_view rel, int flags, mode_t mode) {
  const std::string p(rel.empty() ? "." : rel);
  open_how how{};
  how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = kResolve;
  for (;;) {
    const long fd = syscall(SYS_openat2, root, p.c_str(), &how, sizeof how);
    if (fd < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return static_cast<int>(fd);
  }
}

// "a/b/c" splits into ("a/b", "c") and "c" into (".", "c"); "/c" gives an empty parent, which
// OpenBeneath reads as the root.
std::pair<std::string_view, std::string_view> Split(std::string_view rel) {
  const auto slash = rel.find_last_of('/');
  if (slash == std::string_view::npos) return {".", rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// EXDEV is how openat2 reports a lookup that would leave the tree; any other errno stays a plain
// system error.
Error SysOrEscape(std::string_view op, const std::string& shown, int err) {
  if (err == EXDEV) return Wrap(kEscape, fmt::format("{} {}", op, shown));
  return SysError(op, shown, err);
}

// Empties the directory open at dirfd, removing entries by name so links are never followed.
Status EmptyDir(int dirfd, const std::string& shown) {
  auto entries = files::ListDirAt(dirfd, shown);
  if (!entries) return Fail(entries.error());
  for (const auto& e : *entries) {
    const std::string& n = e.name;
    const std::string child = shown + "/" + n;
    if (unlinkat(dirfd, n.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR) return Fail(SysError("unlinkat", child, errno));
    // O_NOFOLLOW: if the entry has been replaced by a symlink since unlinkat, the open fails
    // instead of descending somewhere else.
    Fd sub(openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid()) return Fail(SysError("open", child, errno));
    if (auto emptied = EmptyDir(sub.get(), child); !emptied) return emptied;
    if (unlinkat(dirfd, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return Fail(SysError("unlinkat", child, errno));
    }
  }
  return {};
}

}  // namespace

bool IsEscape(const Error& err) {
  return err.Is(kEscape);
}

// The root path itself is opened normally, symlinks and all; confinement applies only to what lies
// below it.
Result<Beneath> Beneath::Open(const std::string& root) {
  Fd fd(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Fail(SysError("open", root, errno));
  return Beneath(root, std::move(fd));
}

// For messages only: root "/img" and rel "etc/x" give "/img/etc/x".
std::string Beneath::Shown(std::string_view rel) const {
  if (rel.empty() || rel == ".") return root_;
  return root_ + "/" + std::string(rel);
}

Result<Fd> Beneath::OpenDir(std::string_view rel) const {
  Fd fd(OpenBeneath(fd_.get(), rel, O_PATH | O_DIRECTORY, 0));
  if (!fd.valid()) return Fail(SysOrEscape("open", Shown(rel), errno));
  return fd;
}

// If the whole path already resolves as a directory beneath, nothing is done. Otherwise each
// component is made in turn: "a/b" makes "a" with prefix "a", then "b" with prefix "a/b". EEXIST
// is accepted, and the re-resolution that follows still requires the existing entry to be a
// directory beneath the root.
Status Beneath::MkdirAll(std::string_view rel, mode_t mode) {
  mode &= 0777;
  if (Fd existing(OpenBeneath(fd_.get(), rel, O_PATH | O_DIRECTORY, 0)); existing.valid()) {
    return {};
  } else if (errno != ENOENT) {
    return Fail(SysOrEscape("mkdir", Shown(rel), errno));
  }
  auto dir = OpenDir(".");
  if (!dir) return Fail(dir.error());
  Fd cur = std::move(*dir);
  std::size_t start = 0;
  while (start < rel.size()) {
    const std::size_t end = std::min(rel.find('/', start), rel.size());
    const std::string name(rel.substr(start, end - start));
    const std::string_view prefix = rel.substr(0, end);
    start = end + 1;
    if (mkdirat(cur.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(SysError("mkdir", Shown(prefix), errno));
    }
    // Re-resolved from the root, so an existing link inside the tree is followed as the
    // kernel would, but only while it stays beneath.
    Fd next(OpenBeneath(fd_.get(), prefix, O_PATH | O_DIRECTORY, 0));
    if (!next.valid()) return Fail(SysOrEscape("mkdir", Shown(prefix), errno));
    cur = std::move(next);
  }
  return {};
}

// An existing file is truncated; a final symlink is followed, but only while it stays within the
// tree.
Result<Fd> Beneath::CreateFile(std::string_view rel, mode_t mode) {
  Fd fd(OpenBeneath(fd_.get(), rel, O_WRONLY | O_CREAT | O_TRUNC, mode & 0777));
  if (!fd.valid()) return Fail(SysOrEscape("open", Shown(rel), errno));
  return fd;
}

// O_EXCL with O_CREAT fails with EEXIST when anything already has the name, a symlink included.
Result<Fd> Beneath::CreateNew(std::string_view rel, mode_t mode) {
  Fd fd(OpenBeneath(fd_.get(), rel, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode & 0777));
  if (!fd.valid()) return Fail(SysOrEscape("open", Shown(rel), errno));
  return fd;
}

// Returns 0 on success or the errno; on failure out holds no descriptor.
int Beneath::TryCreateNew(std::string_view rel, mode_t mode, Fd& out) {
  out.reset(OpenBeneath(fd_.get(), rel, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode & 0777));
  return out.valid() ? 0 : errno;
}

// The target is written as given and not resolved; lookups made later through this class stay
// confined regardless.
int Beneath::TrySymlink(std::string_view target, std::string_view rel) {
  const auto [parent, base] = Split(rel);
  Fd dir(OpenBeneath(fd_.get(), parent, O_PATH | O_DIRECTORY, 0));
  if (!dir.valid()) return errno;
  const std::string name(base);
  const std::string to(target);
  return symlinkat(to.c_str(), dir.get(), name.c_str()) == 0 ? 0 : errno;
}

// linkat without AT_SYMLINK_FOLLOW links a symlink itself rather than what it points to.
int Beneath::TryLink(std::string_view source, std::string_view rel) {
  const auto [src_parent, src_base] = Split(source);
  const auto [dst_parent, dst_base] = Split(rel);
  Fd from(OpenBeneath(fd_.get(), src_parent, O_PATH | O_DIRECTORY, 0));
  if (!from.valid()) return errno;
  Fd to(OpenBeneath(fd_.get(), dst_parent, O_PATH | O_DIRECTORY, 0));
  if (!to.valid()) return errno;
  const std::string a(src_base);
  const std::string b(dst_base);
  return linkat(from.get(), a.c_str(), to.get(), b.c_str(), 0) == 0 ? 0 : errno;
}

// A missing parent or entry counts as success. A non-directory is unlinked; a directory is left
// untouched, contents included, when keep_dir is set, and otherwise removed with everything in it.
Status Beneath::Clear(std::string_view rel, bool keep_dir) {
  const auto [parent, base] = Split(rel);
  Fd dir(OpenBeneath(fd_.get(), parent, O_PATH | O_DIRECTORY, 0));
  if (!dir.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return Fail(SysOrEscape("open", Shown(parent), errno));
  }
  const std::string name(base);
  struct stat st {};
  if (fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return Fail(SysError("lstat", Shown(rel), errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
      return Fail(SysError("unlinkat", Shown(rel), errno));
    }
    return {};
  }
  if (keep_dir) return {};
  return RemoveAll(rel);
}

// Opened with O_PATH and O_NOFOLLOW so a symlink is itself the object changed. A symlink gets its
// owner only, since its mode cannot be changed; the mode is masked to 07777, so setuid, setgid and
// sticky bits pass through.
Status Beneath::SetOwnerMode(std::string_view rel, uid_t uid, gid_t gid, mode_t mode) {
  Fd fd(OpenBeneath(fd_.get(), rel, O_PATH | O_NOFOLLOW, 0));
  if (!fd.valid()) return Fail(SysOrEscape("open", Shown(rel), errno));
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return Fail(SysError("stat", Shown(rel), errno));
  if (fchownat(fd.get(), "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(SysError("chown", Shown(rel), errno));
  }
  if (S_ISLNK(st.st_mode)) return {};
  // An O_PATH descriptor cannot change modes; its /proc name can, without a new lookup.
  const std::string proc = "/proc/self/fd/" + std::to_string(fd.get());
  if (chmod(proc.c_str(), mode & 07777) != 0) return Fail(SysError("chmod", Shown(rel), errno));
  return {};
}

// Gives where rel really leads after following links, as a path relative to the root, read from
// the /proc names of both descriptors: "." when it is the root, an error wrapping kEscape when it
// is outside.
Result<std::string> Beneath::Resolved(std::string_view rel) const {
  auto dir = OpenDir(rel);
  if (!dir) return Fail(dir.error());
  const auto real = [](int fd) -> std::string {
    std::string buf(4096, '\0');
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(proc.c_str(), buf.data(), buf.size());
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buf;
  };
  const std::string root = real(fd_.get());
  const std::string here = real(dir->get());
  if (root.empty() || here.empty()) return Fail(Errorf("resolve {}: no path", Shown(rel)));
  if (here == root) return std::string(".");
  if (!here.starts_with(root + "/")) return Fail(Wrap(kEscape, "resolve " + Shown(rel)));
  return here.substr(root.size() + 1);
}

// Pairs of name and whether it is a directory, judged without following links: a link to a
// directory, or an entry that cannot be stat'ed, counts as not a directory.
Result<std::vector<std::pair<std::string, bool>>> Beneath::List(std::string_view rel) const {
  Fd fd(OpenBeneath(fd_.get(), rel, O_RDONLY | O_DIRECTORY, 0));
  if (!fd.valid()) return Fail(SysOrEscape("open", Shown(rel), errno));
  auto entries = files::ListDirAt(fd.get(), Shown(rel));
  if (!entries) return Fail(entries.error());
  std::vector<std::pair<std::string, bool>> out;
  for (auto& e : *entries) {
    struct stat st {};
    const bool dir =
        fstatat(fd.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    out.emplace_back(std::move(e.name), dir);
  }
  return out;
}

// A final symlink is followed, so a dangling link or one leading out of the tree reads as absent;
// any other error also gives false.
bool Beneath::Exists(std::string_view rel) const {
  Fd fd(OpenBeneath(fd_.get(), rel, O_PATH, 0));
  return fd.valid();
}

// Unlike TrySymlink, failures come back as a Status, with an escaping parent reported through
// OpenDir as a kEscape error.
Status Beneath::Symlink(std::string_view target, std::string_view rel) {
  const auto [parent, base] = Split(rel);
  auto dir = OpenDir(parent);
  if (!dir) return Fail(dir.error());
  const std::string name(base);
  const std::string to(target);
  if (symlinkat(to.c_str(), dir->get(), name.c_str()) != 0) {
    return Fail(Errorf("symlink {} {}: {}", to, Shown(rel), ErrnoText(errno)));
  }
  return {};
}

// An escape in either parent becomes a kEscape error; any other failure names both paths with the
// errno text.
Status Beneath::Link(std::string_view source, std::string_view rel) {
  const auto shown = [&](int err) {
    return Errorf("link {} {}: {}", Shown(source), Shown(rel), ErrnoText(err));
  };
  const auto [src_parent, src_base] = Split(source);
  const auto [dst_parent, dst_base] = Split(rel);
  Fd from(OpenBeneath(fd_.get(), src_parent, O_PATH | O_DIRECTORY, 0));
  if (!from.valid()) return Fail(errno == EXDEV ? Wrap(kEscape, "link") : shown(errno));
  Fd to(OpenBeneath(fd_.get(), dst_parent, O_PATH | O_DIRECTORY, 0));
  if (!to.valid()) return Fail(errno == EXDEV ? Wrap(kEscape, "link") : shown(errno));
  const std::string a(src_base);
  const std::string b(dst_base);
  if (linkat(from.get(), a.c_str(), to.get(), b.c_str(), 0) != 0) return Fail(shown(errno));
  return {};
}

// An empty rel or "." empties the root but keeps it; otherwise the entry itself is removed, and a
// missing parent counts as success.
Status Beneath::RemoveAll(std::string_view rel) {
  if (rel.empty() || rel == ".") {
    Fd root(OpenBeneath(fd_.get(), ".", O_RDONLY | O_DIRECTORY, 0));
    if (!root.valid()) return Fail(SysError("open", root_, errno));
    return EmptyDir(root.get(), root_);
  }
  const auto [parent, base] = Split(rel);
  Fd dir(OpenBeneath(fd_.get(), parent, O_RDONLY | O_DIRECTORY, 0));
  if (!dir.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return Fail(SysOrEscape("unlinkat", Shown(rel), errno));
  }
  const std::string name(base);
  if (unlinkat(dir.get(), name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR) return Fail(SysError("unlinkat", Shown(rel), errno));
  // O_NOFOLLOW for the same reason as in EmptyDir: a swapped-in symlink makes the open fail
  // instead of being followed.
  Fd sub(openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub.valid()) return Fail(SysError("open", Shown(rel), errno));
  if (auto emptied = EmptyDir(sub.get(), Shown(rel)); !emptied) return emptied;
  if (unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return Fail(SysError("unlinkat", Shown(rel), errno));
  }
  return {};
}

}  // namespace vesk::api

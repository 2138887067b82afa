#include "container/copy_layer.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <unordered_map>
#include <vector>

#include "container/copy_tree.h"
#include "container/mount_table.h"
#include "rootfs/join.h"
#include "util/dir.h"
#include "util/files.h"
#include "util/io.h"
#include "util/sha256.h"

namespace vesk::container {
namespace {

// A file changed this shortly before the scan (or during it) may change again within the same
// tick of the file system's clock without its times moving: it is copied again at the next start
// rather than trusted.
constexpr std::int64_t kRacyWindowNs = 100'000'000;

// One directory on the way from the image's root to the working directory: as the image has it,
// or missing there (then made as a copy into the root makes it).
struct Step {
  std::string name;
  bool in_image = false;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

struct Place {
  std::string rel;  // the working directory inside the root, "/app"
  std::vector<Step> steps;
};

// Where the working directory is in the image, when a layer can stand in for a copy into the
// root: every directory on the way is a directory (or missing) and the last one is empty.
Result<std::optional<Place>> Locate(const std::string& image, const std::string& workdir) {
  auto resolved = rootfs::Join(image, workdir);
  if (!resolved) return Fail(resolved.error());
  if (!resolved->starts_with(image + "/")) return std::optional<Place>();
  Place place;
  place.rel = resolved->substr(image.size());
  std::string at = image;
  bool missing = false;
  for (std::size_t i = 1; i <= place.rel.size();) {
    const auto end = std::min(place.rel.find('/', i), place.rel.size());
    Step step{.name = place.rel.substr(i, end - i)};
    i = end + 1;
    at += "/" + step.name;
    struct stat st {};
    if (!missing && lstat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::optional<Place>();
      step.in_image = true;
      step.mode = st.st_mode & 07777;
      step.uid = st.st_uid;
      step.gid = st.st_gid;
    } else {
      missing = true;
    }
    place.steps.push_back(std::move(step));
  }
  if (place.steps.empty()) return std::optional<Place>();
  if (place.steps.back().in_image) {
    auto names = files::ListDir(at);
    if (!names) return Fail(names.error());
    if (!names->empty()) return std::optional<Place>();
  }
  return std::optional<Place>(std::move(place));
}

mode_t CreationMask() {
  auto status = files::Read("/proc/self/status");
  if (status) {
    const auto at = status->find("\nUmask:\t");
    if (at != std::string::npos) {
      unsigned v = 0;
      const char* p = status->data() + at + 8;
      if (std::from_chars(p, status->data() + status->size(), v, 8).ec == std::errc{}) return v;
    }
  }
  const mode_t mask = umask(022);
  umask(mask);
  return mask;
}

std::string Header(const Place& place, mode_t mask) {
  std::string h = fmt::format("{}\numask {:o}\n", place.rel, mask);
  for (const auto& s : place.steps) {
    h += s.in_image ? fmt::format("{:o} {} {}\n", s.mode, s.uid, s.gid) : std::string("-\n");
  }
  return h;
}

// A project file, opened through no link at all: a directory of the project swapped for a link
// after the scan fails the start instead of letting the daemon copy what the link leads to.
int OpenInProject(int top, const std::string& rel) {
  open_how how{};
  // O_NONBLOCK: a FIFO swapped in after the scan must not hang the request.
  how.flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = syscall(SYS_openat2, top, rel.c_str(), &how, sizeof how);
    if (fd < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return static_cast<int>(fd);
  }
}

Status CopyBytes(int top, const std::string& rel, const std::string& from, const std::string& to,
                 mode_t perm) {
  Fd in(OpenInProject(top, rel));
  if (!in.valid()) return Fail(SysError("open", from, errno));
  Fd out(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm));
  if (!out.valid()) return Fail(SysError("open", to, errno));
  for (;;) {
    const ssize_t n = copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
    if (n == 0) return {};
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;
    return Fail(SysError("copy", from, errno));
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = io::Read(in.get(), buf, sizeof buf);
    if (n < 0) return Fail(SysError("read", from, errno));
    if (n == 0) return {};
    if (const int err = io::WriteAll(out.get(), std::string_view(buf, static_cast<std::size_t>(n)));
        err != 0) {
      return Fail(SysError("write", to, err));
    }
  }
}

Status Unlink(const std::string& p) {
  if (unlink(p.c_str()) != 0 && errno != ENOENT) return Fail(SysError("unlink", p, errno));
  return {};
}

// Brings the tree at top (a directory of the layer) from `was` to `now`. Every directory the
// copies go through was made here as a directory, and a path whose entry changed type is removed
// first, so no write follows a link: links exist only as leaves.
Status Sync(const std::string& source, const std::string& top, const std::vector<TreeEntry>& was,
            const std::vector<TreeEntry>& now, mode_t mask) {
  Fd project(open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!project.valid()) return Fail(SysError("open", source, errno));
  std::unordered_map<std::string_view, const TreeEntry*> before;
  before.reserve(was.size());
  for (const auto& e : was)
    before.emplace(e.path, &e);
  std::unordered_map<std::string_view, const TreeEntry*> after;
  after.reserve(now.size());
  for (const auto& e : now)
    after.emplace(e.path, &e);

  for (const auto& e : was) {
    if (e.path.empty()) continue;
    const auto kept = after.find(e.path);
    if (kept != after.end() && kept->second->kind == e.kind) continue;
    if (auto removed = files::RemoveAll(top + "/" + e.path); !removed) return removed;
  }
  for (const auto& e : now) {
    if (e.path.empty()) continue;  // the working directory is made as the image's layout says
    const auto old = before.find(e.path);
    const TreeEntry* prev = old == before.end() ? nullptr : old->second;
    if (prev && SameEntry(*prev, e)) continue;
    const bool present = prev && prev->kind == e.kind;
    const std::string from = source + "/" + e.path;
    const std::string to = top + "/" + e.path;
    switch (e.kind) {
      case TreeEntry::Kind::kDir:
        if (present) {
          if (chmod(to.c_str(), e.perm & ~mask) != 0) return Fail(SysError("chmod", to, errno));
        } else if (mkdir(to.c_str(), e.perm) != 0) {
          return Fail(SysError("mkdir", to, errno));
        }
        break;
      case TreeEntry::Kind::kLink:
        if (auto gone = Unlink(to); !gone) return gone;
        if (symlink(e.link.c_str(), to.c_str()) != 0) {
          return Fail(Errorf("symlink {} {}: {}", e.link, to, ErrnoText(errno)));
        }
        break;
      case TreeEntry::Kind::kFile:
        if (auto gone = Unlink(to); !gone) return gone;
        if (auto copied = CopyBytes(project.get(), e.path, from, to, e.perm); !copied) {
          return copied;
        }
        break;
    }
  }
  return {};
}

// The directories of the layer down to the working directory, made as a copy into the root
// would find or make them, so that the overlay shows them unchanged.
Status MakeSteps(const std::string& root, const Place& place) {
  std::string at = root;
  for (const auto& s : place.steps) {
    at += "/" + s.name;
    if (mkdir(at.c_str(), 0755) != 0) return Fail(SysError("mkdir", at, errno));
    if (!s.in_image) continue;
    if (lchown(at.c_str(), s.uid, s.gid) != 0) return Fail(SysError("chown", at, errno));
    if (chmod(at.c_str(), s.mode) != 0) return Fail(SysError("chmod", at, errno));
  }
  return {};
}

bool InUse(const std::string& generation) {
  return !MountPointsMentioning(generation).empty();
}

struct Generation {
  long number = 0;
  std::string dir;
  std::optional<Manifest> manifest;
};

Result<std::vector<Generation>> Generations(const std::string& dir) {
  auto entries = files::ListDir(dir);
  if (!entries) return Fail(entries.error());
  std::vector<Generation> out;
  for (const auto& e : *entries) {
    Generation g;
    const auto* end = e.name.data() + e.name.size();
    if (std::from_chars(e.name.data(), end, g.number).ptr != end || g.number <= 0) continue;
    g.dir = dir + "/" + e.name;
    out.push_back(std::move(g));
  }
  std::sort(out.begin(), out.end(),
            [](const Generation& a, const Generation& b) { return a.number > b.number; });
  return out;
}

Result<Fd> LockKey(const std::string& dir) {
  const std::string p = dir + "/lock";
  Fd fd(open(p.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return Fail(SysError("open", p, errno));
  while (flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Fail(SysError("flock", p, errno));
  }
  return fd;
}

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Result<std::optional<CopyLayer>> PrepareCopyLayer(const std::string& source,
                                                  const std::string& image,
                                                  const std::string& workdir) {
  struct stat st {};
  if (stat(source.c_str(), &st) != 0) return Fail(SysError("stat", source, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(Errorf("{} is not a directory", source));
  if (lstat(source.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::optional<CopyLayer>();
  auto place = Locate(image, workdir);
  if (!place) return Fail(place.error());
  if (!*place) return std::optional<CopyLayer>();
  const mode_t mask = CreationMask();
  const std::string header = Header(**place, mask);

  if (auto made = files::MkdirPrivate(kCopiesDir); !made) {
    return Fail(Wrap(made.error(), fmt::format("create {}", kCopiesDir)));
  }
  const std::string key = Sha256Hex(source + '\0' + image + '\0' + (*place)->rel).substr(0, 32);
  const std::string dir = fmt::format("{}/{}", kCopiesDir, key);
  if (auto made = files::MkdirAll(dir, 0700); !made) return Fail(made.error());
  auto lock = LockKey(dir);
  if (!lock) return Fail(lock.error());

  auto gens = Generations(dir);
  if (!gens) return Fail(gens.error());
  Generation* current = nullptr;
  for (auto& g : *gens) {
    if (current) {
      if (!InUse(g.dir)) IgnoreError(files::RemoveAll(g.dir), "an older copy left for later");
      continue;
    }
    if (auto text = files::Read(g.dir + "/manifest")) g.manifest = DecodeManifest(*text);
    if (g.manifest && g.manifest->header == header) {
      current = &g;
    } else if (!InUse(g.dir)) {
      IgnoreError(files::RemoveAll(g.dir), "a damaged copy is replaced below");
    }
  }

  const std::int64_t scanned_at = NowNs();
  auto tree = ScanTree(source);
  if (!tree) return Fail(tree.error());

  std::string target;
  const std::vector<TreeEntry> none;
  const std::vector<TreeEntry>* was = &none;
  if (current) {
    const auto& old = current->manifest->entries;
    if (std::equal(old.begin(), old.end(), tree->begin(), tree->end(),
                   [](const TreeEntry& a, const TreeEntry& b) {
                     return a.path == b.path && SameEntry(a, b);
                   })) {
      return std::optional<CopyLayer>(CopyLayer{current->dir + "/root", std::move(*lock)});
    }
    if (!InUse(current->dir)) {
      target = current->dir;
      was = &current->manifest->entries;
    }
  }
  if (was == &none) {
    target = fmt::format("{}/{}", dir, gens->empty() ? 1 : gens->front().number + 1);
    if (auto made = files::MkdirAll(target + "/root"); !made) return Fail(made.error());
    if (auto made = MakeSteps(target + "/root", **place); !made) return Fail(made.error());
  }
  // Gone while the generation changes: a start cut short here finds no manifest and copies anew.
  if (auto gone = Unlink(target + "/manifest"); !gone) return Fail(gone.error());
  if (auto synced = Sync(source, target + "/root" + (*place)->rel, *was, *tree, mask); !synced) {
    return Fail(synced.error());
  }
  Manifest next{header, std::move(*tree)};
  for (auto& e : next.entries) {
    if (e.ctime_ns >= scanned_at - kRacyWindowNs || e.mtime_ns >= scanned_at - kRacyWindowNs) {
      e.ctime_ns = -1;
    }
  }
  if (auto written = files::WriteAtomic(target + "/manifest", EncodeManifest(next), 0600);
      !written) {
    return Fail(written.error());
  }
  return std::optional<CopyLayer>(CopyLayer{target + "/root", std::move(*lock)});
}

}  // namespace vesk::container

#include "api/extract.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>

#include "api/beneath.h"
#include "api/linkrewrite.h"
#include "api/safepath.h"
#include "api/tarstream.h"
#include "util/io.h"
#include "util/path.h"
#include "util/quote.h"

namespace vesk::api {
namespace {

constexpr std::string_view kWhiteoutPrefix = ".wh.";

Error Escapes(std::string_view name) {
  return Errorf("archive path {} escapes the image", Quote(name));
}

// The kernel's refusal to leave the tree reads like the lexical check's.
Status Named(Status st, std::string_view name) {
  if (!st && IsEscape(st.error())) return Fail(Escapes(name));
  return st;
}

std::string Parent(std::string_view rel) {
  const auto slash = rel.find_last_of('/');
  return slash == std::string_view::npos ? "." : std::string(rel.substr(0, slash));
}

Status WriteAll(int fd, const char* data, std::size_t size, la_int64_t offset,
                const std::string& shown) {
  if (const int err = io::PWriteAll(fd, std::string_view(data, size), offset); err != 0) {
    return Fail(SysError("write", shown, err));
  }
  return {};
}

// The entry's data into fd, holes of sparse entries left as holes.
Status CopyData(TarStream& tar, int fd, const std::string& shown, archive_entry* e) {
  la_int64_t end = 0;
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int r = tar.DataBlock(&block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return Fail(tar.LastError());
    if (auto st = WriteAll(fd, static_cast<const char*>(block), size, offset, shown); !st) {
      return st;
    }
    end = offset + static_cast<la_int64_t>(size);
  }
  // A sparse file's hole at the end has no block; the size still counts.
  if (archive_entry_size_is_set(e) && archive_entry_size(e) > end &&
      ftruncate(fd, archive_entry_size(e)) != 0) {
    return Fail(SysError("truncate", shown, errno));
  }
  return {};
}

Status WriteFile(TarStream& tar, Beneath& root, const std::string& rel, archive_entry* e) {
  const auto mode = static_cast<mode_t>(archive_entry_perm(e));
  auto file = root.CreateFile(rel, mode);
  if (!file && !IsEscape(file.error())) {
    if (auto made = root.MkdirAll(Parent(rel), 0755); !made) return made;
    file = root.CreateFile(rel, mode);
  }
  if (!file) return Fail(file.error());
  const std::string shown = root.Shown(rel);
  if (auto copied = CopyData(tar, file->get(), shown, e); !copied) return copied;
  if (close(file->release()) != 0) return Fail(SysError("close", shown, errno));
  return {};
}

enum class Kind { kFile, kSymlink, kDir, kSkip };

// By the type flag as written; libarchive's reading of it only when the header was not seen.
Kind KindOf(const TarStream& tar, archive_entry* e, std::string_view name) {
  if (auto flag = tar.TypeFlag()) {
    switch (*flag) {
      case '0':
        return Kind::kFile;
      case '\0':
        return name.ends_with('/') ? Kind::kDir : Kind::kFile;
      case '2':
        return Kind::kSymlink;
      case '5':
        return Kind::kDir;
      default:
        return Kind::kSkip;
    }
  }
  switch (archive_entry_filetype(e)) {
    case AE_IFREG:
      return Kind::kFile;
    case AE_IFLNK:
      return Kind::kSymlink;
    case AE_IFDIR:
      return Kind::kDir;
    default:
      return Kind::kSkip;
  }
}

// A whiteout's victim: the element after the prefix must name an entry of the directory.
Result<std::string> WhiteoutVictim(std::string_view name, std::string_view dir,
                                   std::string_view base) {
  const std::string_view victim = base.substr(kWhiteoutPrefix.size());
  if (victim.empty() || victim == "." || victim == "..") return Fail(Escapes(name));
  return path::Join(dir, victim);
}

// The rules of one layer: the pull's (as its format was first specified) or an import's.
class Unpacker {
 public:
  Unpacker(TarStream& tar, Beneath& root, const std::string& destination, bool import)
      : tar_(tar), root_(root), destination_(destination), import_(import) {}

  Status Entry(archive_entry* e) {
    const char* raw = archive_entry_pathname(e);
    const std::string name = raw != nullptr ? raw : "";
    auto target = safeArchivePath(destination_, name);
    if (!target) return Fail(target.error());
    const std::string rel = *archiveRelPath(name);

    // A whiteout removes what an earlier layer put at the same place under the plain name.
    const auto slash = rel.find_last_of('/');
    const std::string base = slash == std::string::npos ? rel : rel.substr(slash + 1);
    if (base.starts_with(kWhiteoutPrefix)) {
      const std::string dir = slash == std::string::npos ? "" : rel.substr(0, slash);
      if (import_ && base.starts_with(kOpaquePrefix)) {
        if (base == kOpaque) return Named(Opaque(dir.empty() ? "." : dir), name);
        return {};  // other markers of the layer format carry nothing for a flattened image
      }
      auto victim = WhiteoutVictim(name, dir, base);
      if (!victim) return Fail(victim.error());
      if (auto checked = safeArchivePath(destination_, *victim); !checked) {
        return Fail(checked.error());
      }
      return Named(root_.RemoveAll(*victim), name);
    }
    if (rel == "." && import_) return {};  // the image root keeps the store's owner and mode

    if (const char* link = archive_entry_hardlink(e); link != nullptr) {
      if (auto checked = safeArchivePath(destination_, link); !checked) {
        return Fail(checked.error());
      }
      const std::string source = *archiveRelPath(link);
      if (import_) {
        if (auto placed = Named(Place(rel, [&] { return root_.TryLink(source, rel); }), name);
            !placed) {
          return placed;
        }
        if (last_err_ == 0) return {};
      }
      return Named(root_.Link(source, rel), name);
    }
    switch (KindOf(tar_, e, name)) {
      case Kind::kFile:
        if (import_) return Named(ImportFile(rel, e), name);
        return Named(WriteFile(tar_, root_, rel, e), name);
      case Kind::kSymlink:
        return Symlink(name, rel, *target, e);
      case Kind::kDir:
        if (import_) return Named(ImportDir(rel, e), name);
        return Named(root_.MkdirAll(rel, static_cast<mode_t>(archive_entry_perm(e))), name);
      case Kind::kSkip:
        return {};  // devices, FIFOs and the rest have no place in an image directory
    }
    return {};
  }

 private:
  static constexpr std::string_view kOpaquePrefix = ".wh..wh.";
  static constexpr std::string_view kOpaque = ".wh..wh..opq";

  // An entry replaces what earlier layers left at its path, and its parents are made. make is
  // tried first as it is (its errno); only when something is in the way or a parent is missing
  // is that mended and make run again. The last errno stays in last_err_ (0: made), so that a
  // failure is worded by the caller's plain call. What the entry writes is remembered for
  // opaque markers.
  template <typename Make>
  Status Place(const std::string& rel, Make make) {
    Remember(rel);
    int err = make();
    if (err == EEXIST || err == ENOENT || err == ENOTDIR) {
      if (auto cleared = root_.Clear(rel, false); !cleared) return cleared;
      if (auto made = root_.MkdirAll(Parent(rel), 0755); !made) return made;
      err = make();
    }
    last_err_ = err;
    return {};
  }

  void Remember(const std::string& rel) {
    for (std::string p = rel; p != "." && written_.insert(p).second; p = Parent(p)) {
    }
  }

  Status Meta(const std::string& rel, archive_entry* e) {
    return root_.SetOwnerMode(rel, static_cast<uid_t>(archive_entry_uid(e)),
                              static_cast<gid_t>(archive_entry_gid(e)),
                              static_cast<mode_t>(archive_entry_perm(e)));
  }

  Status ImportFile(const std::string& rel, archive_entry* e) {
    Fd fd;
    if (auto placed = Place(rel, [&] { return root_.TryCreateNew(rel, 0600, fd); }); !placed) {
      return placed;
    }
    Result<Fd> file = std::move(fd);
    if (last_err_ != 0) file = root_.CreateNew(rel, 0600);  // worded by the plain call
    if (!file) return Fail(file.error());
    if (auto st = CopyData(tar_, file->get(), root_.Shown(rel), e); !st) return st;
    const timespec times[2] = {{archive_entry_mtime(e), archive_entry_mtime_nsec(e)},
                               {archive_entry_mtime(e), archive_entry_mtime_nsec(e)}};
    (void)futimens(file->get(), times);  // a wrong time is no reason to fail an image
    const std::string shown = root_.Shown(rel);
    if (fchown(file->get(), static_cast<uid_t>(archive_entry_uid(e)),
               static_cast<gid_t>(archive_entry_gid(e))) != 0) {
      return Fail(SysError("chown", shown, errno));
    }
    // After the owner: a change of owner clears the set-user-ID and set-group-ID bits.
    if (fchmod(file->get(), static_cast<mode_t>(archive_entry_perm(e))) != 0) {
      return Fail(SysError("chmod", shown, errno));
    }
    if (close(file->release()) != 0) return Fail(SysError("close", shown, errno));
    return {};
  }

  Status ImportDir(const std::string& rel, archive_entry* e) {
    // A directory merges with one already there; anything else there (a link too) goes.
    if (auto cleared = root_.Clear(rel, true); !cleared) return cleared;
    Remember(rel);
    if (auto made = root_.MkdirAll(rel, 0755); !made) return made;
    return Meta(rel, e);
  }

  Status Symlink(const std::string& name, const std::string& rel, const std::string& target,
                 archive_entry* e) {
    const char* raw_target = archive_entry_symlink(e);
    std::string link_target = raw_target != nullptr ? raw_target : "";
    if (!import_) {
      // Refused, as the pull's rules have it; the import rewrites such links inside the image.
      if (auto ok = safeLink(destination_, target, link_target); !ok) {
        return Fail(
            Errorf("{}: use vesk image import, which converts such links", ok.error().message()));
      }
      if (auto made = Named(root_.MkdirAll(Parent(rel), 0755), name); !made) return made;
      return Named(root_.Symlink(link_target, rel), name);
    }
    if (link_target.starts_with('/') || HasDotDot(link_target)) {
      // From where the link really is: its parents may themselves be links.
      if (auto made = Named(root_.MkdirAll(Parent(rel), 0755), name); !made) return made;
      auto dir = root_.Resolved(Parent(rel));
      if (!dir) return Named(Fail(dir.error()), name);
      if (auto rewritten = RewriteLinkTarget(*dir, link_target)) link_target = *rewritten;
    }
    if (auto placed = Named(Place(rel, [&] { return root_.TrySymlink(link_target, rel); }), name);
        !placed) {
      return placed;
    }
    if (last_err_ != 0) {
      if (auto made = Named(root_.Symlink(link_target, rel), name); !made) return made;
    }
    return Named(Meta(rel, e), name);
  }

  // Hides what earlier layers put below dir; what this layer wrote there stays.
  Status Opaque(const std::string& dir) {
    auto names = root_.List(dir);
    if (!names) {
      return IsEscape(names.error()) ? Fail(names.error()) : Status{};  // nothing there yet
    }
    for (const auto& [n, is_dir] : *names) {
      const std::string child = dir == "." ? n : dir + "/" + n;
      if (!written_.contains(child)) {
        if (auto removed = root_.RemoveAll(child); !removed) return removed;
      } else if (is_dir) {
        if (auto inner = Opaque(child); !inner) return inner;
      }
    }
    return {};
  }

  TarStream& tar_;
  Beneath& root_;
  const std::string& destination_;
  bool import_;
  std::unordered_set<std::string> written_;
  int last_err_ = 0;  // of Place's last try
};

}  // namespace

namespace {

Status Unpack(LayerStream& layer, const std::string& destination, bool import) {
  auto root = Beneath::Open(destination);
  if (!root) return Fail(root.error());
  TarStream tar(layer);
  if (auto opened = tar.Open(); !opened) return opened;
  Unpacker unpacker(tar, *root, destination, import);
  for (;;) {
    auto e = tar.Next();
    if (!e) return Fail(e.error());
    if (*e == nullptr) break;
    if (auto st = unpacker.Entry(*e); !st) return st;
  }
  return layer.Finish();
}

}  // namespace

Status extractLayer(LayerStream& layer, const std::string& destination) {
  return Unpack(layer, destination, false);
}

Status convertLayer(LayerStream& layer, const std::string& destination) {
  return Unpack(layer, destination, true);
}

}  // namespace vesk::api

#include "api/extract.h"

#include <unistd.h>

#include <cerrno>

#include "api/beneath.h"
#include "api/safepath.h"
#include "api/tarstream.h"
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
  while (size > 0) {
    const ssize_t n = pwrite(fd, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("write", shown, errno));
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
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
  la_int64_t end = 0;
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int r = tar.DataBlock(&block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return Fail(tar.LastError());
    if (auto st = WriteAll(file->get(), static_cast<const char*>(block), size, offset, shown);
        !st) {
      return st;
    }
    end = offset + static_cast<la_int64_t>(size);
  }
  // A sparse file's hole at the end has no block; the size still counts.
  if (archive_entry_size_is_set(e) && archive_entry_size(e) > end &&
      ftruncate(file->get(), archive_entry_size(e)) != 0) {
    return Fail(SysError("truncate", shown, errno));
  }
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

Status Entry(TarStream& tar, Beneath& root, const std::string& destination, archive_entry* e) {
  const char* raw = archive_entry_pathname(e);
  const std::string name = raw != nullptr ? raw : "";
  auto target = safeArchivePath(destination, name);
  if (!target) return Fail(target.error());
  const std::string rel = *archiveRelPath(name);

  // A whiteout removes what an earlier layer put at the same place under the plain name.
  const auto slash = rel.find_last_of('/');
  const std::string base = slash == std::string::npos ? rel : rel.substr(slash + 1);
  if (base.starts_with(kWhiteoutPrefix)) {
    const std::string dir = slash == std::string::npos ? "" : rel.substr(0, slash);
    const std::string victim = path::Join(dir, base.substr(kWhiteoutPrefix.size()));
    if (auto checked = safeArchivePath(destination, victim); !checked) {
      return Fail(checked.error());
    }
    return Named(root.RemoveAll(victim == "." ? "." : victim), name);
  }

  if (const char* link = archive_entry_hardlink(e); link != nullptr) {
    if (auto source = safeArchivePath(destination, link); !source) return Fail(source.error());
    return Named(root.Link(*archiveRelPath(link), rel), name);
  }
  switch (KindOf(tar, e, name)) {
    case Kind::kFile:
      return Named(WriteFile(tar, root, rel, e), name);
    case Kind::kSymlink: {
      const char* raw_target = archive_entry_symlink(e);
      const std::string link_target = raw_target != nullptr ? raw_target : "";
      if (auto ok = safeLink(destination, *target, link_target); !ok) return ok;
      if (auto made = Named(root.MkdirAll(Parent(rel), 0755), name); !made) return made;
      return Named(root.Symlink(link_target, rel), name);
    }
    case Kind::kDir:
      return Named(root.MkdirAll(rel, static_cast<mode_t>(archive_entry_perm(e))), name);
    case Kind::kSkip:
      return {};  // devices, FIFOs and the rest have no place in an image directory
  }
  return {};
}

}  // namespace

Status extractLayer(LayerStream& layer, const std::string& destination) {
  auto root = Beneath::Open(destination);
  if (!root) return Fail(root.error());
  TarStream tar(layer);
  if (auto opened = tar.Open(); !opened) return opened;
  for (;;) {
    auto e = tar.Next();
    if (!e) return Fail(e.error());
    if (*e == nullptr) break;
    if (auto st = Entry(tar, *root, destination, *e); !st) return st;
  }
  return layer.Finish();
}

}  // namespace vesk::api

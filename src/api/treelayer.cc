/*
 * Streams a directory tree into a tar layer through TarWriter and returns the layer's digest and
 * size. WriteTreeLayer normalizes the under prefix, writes directory entries for that prefix and
 * its parents, then starts Walker at the opened root. Walker::Dir lists one directory, sorts its
 * names and hands each one to Entry. Entry writes a header, plus the content for a regular file,
 * and calls Dir again for a subdirectory, so each directory's header comes before its contents.
 * Every step works relative to an open directory fd, and Walker's map of first paths per (device,
 * inode) is the only state kept across the walk.
 */
#include "api/treelayer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <vector>

#include "api/tarwriter.h"
#include "util/fd.h"
#include "util/path.h"

namespace vesk::api {
namespace {

class Walker {
 public:
  // Holds tar and opts by reference, so both must outlive the walk; root is kept only to name
  // paths in error messages.
  Walker(TarWriter& tar, std::string root, const TreeLayerOptions& opts)
      : tar_(tar), root_(std::move(root)), opts_(opts) {}

  Status Dir(int dirfd, const std::string& rel) {
    std::vector<std::string> names;
    {
      // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
      // read and dirfd stays open for the fstatat and openat calls that Entry makes on it
      // afterwards.
      const int dup = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
      if (dup < 0) return Fail(SysError("dup", Shown(rel), errno));
      DIR* d = fdopendir(dup);
      if (d == nullptr) {
        close(dup);
        return Fail(SysError("opendir", Shown(rel), errno));
      }
      // readdir returns null both at the end and on error; clearing errno beforehand is how the
      // two are told apart below.
      errno = 0;
      while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      const int err = errno;
      closedir(d);
      if (err != 0) return Fail(SysError("readdir", Shown(rel), err));
    }
    // std::string compares as unsigned bytes, so names sort in byte order, e.g. "B" before "a";
    // this order, not the file system's, fixes the tar's bytes and decides which hard-linked path
    // comes first.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      if (auto st = Entry(dirfd, rel.empty() ? n : rel + "/" + n, n); !st) return st;
    }
    return {};
  }

  // rel is the path from the root, used for names; base is the name within dirfd, used for the
  // system calls.
  Status Entry(int dirfd, const std::string& rel, const std::string& base) {
    struct stat st {};
    if (fstatat(dirfd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(SysError("lstat", Shown(rel), errno));
    }
    TarEntry e = Describe(st, Name(rel));
    if (S_ISDIR(st.st_mode)) {
      // Opened before the header is written, so an unopenable directory fails without leaving its
      // header in the stream; O_NOFOLLOW refuses a directory swapped for a symbolic link after the
      // lstat.
      Fd sub(openat(dirfd, base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub.valid()) return Fail(SysError("open", Shown(rel), errno));
      e.type = '5';
      e.name += "/";
      if (auto ok = tar_.Header(e); !ok) return ok;
      return Dir(sub.get(), rel);
    }
    if (S_ISLNK(st.st_mode)) {
      // readlink adds no terminating null and returns the count of bytes written, so the buffer
      // gets one spare byte and is cut to n afterwards.
      std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
      const ssize_t n = readlinkat(dirfd, base.c_str(), target.data(), target.size());
      if (n < 0) return Fail(SysError("readlink", Shown(rel), errno));
      target.resize(static_cast<std::size_t>(n));
      e.type = '2';
      e.linkname = target;
      return tar_.Header(e);
    }
    // Any other type, such as a socket, FIFO or device, is skipped and still reports success.
    if (!S_ISREG(st.st_mode)) return {};
    // For a file with more than one link, the first path reached is written in full and
    // remembered, and later paths of the same inode become link entries naming it; e.g. a/x and
    // b/y on one inode give a/x as a file and b/y as a link to a/x.
    if (st.st_nlink > 1) {
      const auto key = std::pair{st.st_dev, st.st_ino};
      if (auto it = first_.find(key); it != first_.end()) {
        e.type = '1';
        e.linkname = it->second;
        return tar_.Header(e);
      }
      first_[key] = e.name;
    }
    Fd file(openat(dirfd, base.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) return Fail(SysError("open", Shown(rel), errno));
    e.type = '0';
    e.size = st.st_size;
    if (auto ok = tar_.Header(e); !ok) return ok;
    // The header announced st_size bytes, so CopyFrom is given exactly that count.
    return tar_.CopyFrom(file.get(), st.st_size, Shown(rel));
  }

  TarEntry Describe(const struct stat& st, std::string name) const {
    TarEntry e;
    e.name = std::move(name);
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type, which
    // the entry's type field carries instead.
    e.mode = st.st_mode & 07777;
    e.uid = opts_.root_owned ? 0 : st.st_uid;
    e.gid = opts_.root_owned ? 0 : st.st_gid;
    // Only whole seconds are kept.
    e.mtime = st.st_mtim.tv_sec;
    return e;
  }

  // The tar name is the path under the prefix; the root itself, with an empty rel, is the prefix
  // alone.
  std::string Name(const std::string& rel) const {
    if (opts_.under.empty()) return rel;
    return rel.empty() ? opts_.under : opts_.under + "/" + rel;
  }
  std::string Shown(const std::string& rel) const {
    return rel.empty() ? root_ : root_ + "/" + rel;
  }

 private:
  TarWriter& tar_;
  std::string root_;
  const TreeLayerOptions& opts_;
  // Tar name of the first path met for each (device, inode) of a file with several links.
  std::map<std::pair<dev_t, ino_t>, std::string> first_;
};

}  // namespace

Result<LayerBlob> WriteTreeLayer(const std::string& root, int fd, const TreeLayerOptions& opts) {
  TreeLayerOptions o = opts;
  // Cleaned as an absolute path and then stripped of its first character, the slash, so the prefix
  // is relative.
  o.under = path::Clean("/" + o.under).substr(1);
  // Opened without O_NOFOLLOW, so the root itself may be reached through a symbolic link; entries
  // below it may not.
  Fd top(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top.valid()) return Fail(SysError("open", root, errno));
  TarWriter tar(fd, "layer of " + root);
  Walker walk(tar, root, o);
  if (!o.under.empty()) {
    // The parents of the place, then the place itself with the tree root's own metadata.
    for (std::size_t slash = o.under.find('/'); slash != std::string::npos;
         slash = o.under.find('/', slash + 1)) {
      // For under "a/b/c", the slashes at 1 and 3 give "a/" and "a/b/"; their other fields stay at
      // TarEntry's defaults.
      const TarEntry parent{.name = o.under.substr(0, slash + 1), .type = '5', .mode = 0755};
      if (auto st = tar.Header(parent); !st) return Fail(st.error());
    }
    struct stat st {};
    if (fstat(top.get(), &st) != 0) return Fail(SysError("stat", root, errno));
    // The prefix's own entry, "a/b/c/" in that example, takes the root directory's mode, owner and
    // time.
    TarEntry e = walk.Describe(st, o.under + "/");
    e.type = '5';
    if (auto ok = tar.Header(e); !ok) return Fail(ok.error());
  }
  // Dir with an empty rel lists the root, and Name puts each of its entries under the prefix.
  if (auto st = walk.Dir(top.get(), ""); !st) return Fail(st.error());
  // Digest and Size are read only after Close has finished the archive.
  if (auto st = tar.Close(); !st) return Fail(st.error());
  return LayerBlob{.digest = tar.Digest(), .size = tar.Size()};
}

}  // namespace vesk::api

/*
 * Lists directories through one reader, ReadAll, fed by a stream that DirStream closes when it
 * goes out of scope; ListDir opens by path, ListDirAt through a duplicated descriptor, and
 * SortedNames keeps only sorted names.
 */
#include "util/dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>

namespace vesk::files {
namespace {

struct CloseDir {
  void operator()(DIR* d) const { closedir(d); }
};
using DirStream = std::unique_ptr<DIR, CloseDir>;

Error OpenError(const std::string& shown, int err) {
  Error e = SysError("open", shown, err);
  // A missing directory gets the shared ErrNotExist() object as its cause, and Is compares the
  // shared node, so callers can match it.
  return err == ENOENT ? Error(e.message(), ErrNotExist()) : e;
}

Result<std::vector<DirEntry>> ReadAll(const DirStream& d, const std::string& shown) {
  std::vector<DirEntry> out;
  for (;;) {
    // readdir answers null both at the end and on error; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
    const dirent* e = readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return Fail(SysError("readdirent", shown, errno));
      return out;
    }
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") out.push_back(DirEntry{std::string(n), e->d_type});
  }
}

}  // namespace

const Error& ErrNotExist() {
  static const Error kNotExist(ErrnoText(ENOENT));
  return kNotExist;
}

Result<std::vector<DirEntry>> ListDir(const std::string& path) {
  DirStream d(opendir(path.c_str()));
  if (!d) return Fail(OpenError(path, errno));
  return ReadAll(d, path);
}

Result<std::vector<DirEntry>> ListDirAt(int dirfd, const std::string& shown) {
  // A stream of its own over a second descriptor: closing the stream must not close dirfd. The
  // two share one file offset, so the stream starts by rewinding it.
  const int own = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return Fail(OpenError(shown, errno));
  DirStream d(fdopendir(own));
  if (!d) {
    const int err = errno;
    // fdopendir owns the descriptor only on success, so a failure closes it here, after errno is
    // saved.
    close(own);
    return Fail(OpenError(shown, err));
  }
  rewinddir(d.get());
  return ReadAll(d, shown);
}

Result<std::vector<std::string>> SortedNames(const std::string& path) {
  auto entries = ListDir(path);
  if (!entries) return Fail(entries.error());
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (auto& e : *entries)
    names.push_back(std::move(e.name));
  // Byte-wise order: "B" sorts before "a".
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vesk::files

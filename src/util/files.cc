#include "util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "util/dir.h"
#include "util/fd.h"
#include "util/io.h"

namespace vesk {

namespace files {

Status MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return Fail(Error("mkdir: empty path"));
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(SysError("mkdir", path, ENOTDIR));
  }
  const auto slash = path.find_last_of('/', path.size() - 1);
  if (slash != std::string::npos && slash > 0) {
    auto parent = MkdirAll(path.substr(0, slash), mode);
    if (!parent) return parent;
  }
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
    return Fail(SysError("mkdir", path, errno));
  return {};
}

Status MkdirPrivate(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = MkdirAll(path.substr(0, slash)); !parent) return parent;
  }
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(SysError("mkdir", path, errno));
  }
  Fd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return Fail(SysError("open", path, errno));
  if (fchmod(fd.get(), 0700) != 0) return Fail(SysError("chmod", path, errno));
  return {};
}

Result<std::string> Read(const std::string& path) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(SysError("open", path, errno));
  std::string data;
  if (const int err = io::ReadAll(fd.get(), data); err != 0) {
    return Fail(SysError("read", path, err));
  }
  return data;
}

Status Write(const std::string& path, std::string_view data, mode_t mode) {
  Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return Fail(SysError("open", path, errno));
  if (const int err = io::WriteAll(fd.get(), data); err != 0) {
    return Fail(SysError("write", path, err));
  }
  if (close(fd.release()) != 0) return Fail(SysError("close", path, errno));
  return {};
}

Status WriteAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string tmp = path + ".tmp";
  auto written = Write(tmp, data, mode);
  if (!written) {
    unlink(tmp.c_str());
    return written;
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    unlink(tmp.c_str());
    return Fail(Errorf("rename {} {}: {}", tmp, path, ErrnoText(err)));
  }
  return {};
}

namespace {

// The names in the directory open at dirfd ("." and ".." left out); dirfd stays open.
Result<std::vector<std::string>> Names(int dirfd, const std::string& shown) {
  auto entries = ListDirAt(dirfd, shown);
  if (!entries) return Fail(entries.error());
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (auto& e : *entries)
    names.push_back(std::move(e.name));
  return names;
}

// One directory on the way down: what remains to be removed in it, and how to recognise it
// again when we come back up.
struct Level {
  std::string name;  // in its parent
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<std::string> names;
  std::size_t next = 0;
};

std::string Shown(const std::string& top, const std::vector<Level>& levels, std::string_view leaf) {
  std::string out = top;
  // Appended piece by piece: g++ 12 at -O3 mistakes "/" + name for an overlapping copy.
  for (std::size_t i = 1; i < levels.size(); ++i) {
    out += '/';
    out += levels[i].name;
  }
  if (!leaf.empty()) {
    out += '/';
    out += leaf;
  }
  return out;
}

// Empties the directory open at top_fd. Entries are removed by name relative to their
// directory, so a link swapped in meanwhile is removed as a link and never followed. It never
// descends into another file system: a mount left below (a container's volume bind) keeps its
// data. Only the directory being emptied is held open, whatever the depth: the way back up goes
// through "..", checked against the device and inode seen on the way down, so a directory moved
// meanwhile stops the walk instead of leading it elsewhere. The first error is reported.
Status EmptyDir(Fd top_fd, const std::string& top, const struct stat& top_st) {
  Status first;
  auto note = [&first](Error err) {
    if (first) first = Fail(std::move(err));
  };
  std::vector<Level> levels;
  {
    auto names = Names(top_fd.get(), top);
    if (!names) return Fail(names.error());
    levels.push_back({"", top_st.st_dev, top_st.st_ino, std::move(*names), 0});
  }
  Fd cur = std::move(top_fd);
  for (;;) {
    Level& level = levels.back();
    if (level.next < level.names.size()) {
      const std::string n = level.names[level.next++];
      if (unlinkat(cur.get(), n.c_str(), 0) == 0 || errno == ENOENT) continue;
      if (errno != EISDIR) {
        note(SysError("unlinkat", Shown(top, levels, n), errno));
        continue;
      }
      Fd sub(openat(cur.get(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub.valid()) {
        note(SysError("open", Shown(top, levels, n), errno));
        continue;
      }
      struct stat sub_st {};
      if (fstat(sub.get(), &sub_st) != 0 || sub_st.st_dev != top_st.st_dev) {
        note(SysError("unlinkat", Shown(top, levels, n), EBUSY));
        continue;
      }
      auto names = Names(sub.get(), Shown(top, levels, n));
      if (!names) {
        note(names.error());
        names = std::vector<std::string>{};
      }
      levels.push_back({n, sub_st.st_dev, sub_st.st_ino, std::move(*names), 0});
      cur = std::move(sub);
      continue;
    }
    if (levels.size() == 1) return first;
    const std::string name = level.name;
    const std::string shown = Shown(top, levels, "");
    levels.pop_back();
    Fd up(openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat up_st {};
    if (!up.valid() || fstat(up.get(), &up_st) != 0 || up_st.st_dev != levels.back().dev ||
        up_st.st_ino != levels.back().ino) {
      note(Errorf("unlinkat {}: directory moved during removal", shown));
      return first;
    }
    cur = std::move(up);
    if (unlinkat(cur.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      note(SysError("unlinkat", shown, errno));
    }
  }
}

}  // namespace

Status RemoveAll(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail(SysError("lstat", path, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
      return Fail(SysError("unlinkat", path, errno));
    return {};
  }
  Fd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return Fail(SysError("open", path, errno));
  struct stat opened {};
  if (fstat(fd.get(), &opened) != 0) return Fail(SysError("open", path, errno));
  if (auto emptied = EmptyDir(std::move(fd), path, opened); !emptied) return emptied;
  if (rmdir(path.c_str()) != 0 && errno != ENOENT) return Fail(SysError("unlinkat", path, errno));
  return {};
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace files
}  // namespace vesk

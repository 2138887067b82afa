#include "util/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "util/fd.h"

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

Result<std::string> Read(const std::string& path) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(SysError("open", path, errno));
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("read", path, errno));
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

Status Write(const std::string& path, std::string_view data, mode_t mode) {
  Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return Fail(SysError("open", path, errno));
  while (!data.empty()) {
    const ssize_t n = write(fd.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("write", path, errno));
    data.remove_prefix(static_cast<std::size_t>(n));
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

// Empties the directory open at dirfd; entries are removed by name relative to it, so a link
// swapped in meanwhile is removed as a link and never followed. It never descends into another
// file system: a mount left below (a container's volume bind) keeps its data.
Status EmptyDir(int dirfd, const std::string& shown, dev_t device) {
  DIR* d = fdopendir(dirfd);
  if (d == nullptr) {
    const int err = errno;
    close(dirfd);
    return Fail(SysError("open", shown, err));
  }
  std::vector<std::string> names;
  while (const dirent* e = readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  Status result;
  for (const auto& n : names) {
    const std::string child = shown + "/" + n;
    if (unlinkat(dirfd, n.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR) {
      result = Fail(SysError("unlinkat", child, errno));
      continue;
    }
    const int sub = openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      result = Fail(SysError("open", child, errno));
      continue;
    }
    struct stat sub_st {};
    if (fstat(sub, &sub_st) != 0 || sub_st.st_dev != device) {
      close(sub);
      result = Fail(SysError("unlinkat", child, EBUSY));
      continue;
    }
    if (auto emptied = EmptyDir(sub, child, device); !emptied) result = emptied;
    if (unlinkat(dirfd, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      result = Fail(SysError("unlinkat", child, errno));
    }
  }
  closedir(d);
  return result;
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
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  if (auto emptied = EmptyDir(fd, path, st.st_dev); !emptied) return emptied;
  if (rmdir(path.c_str()) != 0 && errno != ENOENT) return Fail(SysError("unlinkat", path, errno));
  return {};
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace files
}  // namespace vesk

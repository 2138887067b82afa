#include "network/net_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>

#include "network/dir_changes.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/io.h"
#include "util/quote.h"

namespace vesk::network {

const Error& ErrNetworkNotFound = *new Error("network not found");

namespace {

// Never destroyed: DNS threads may still resolve names while the process exits.
std::shared_mutex& NetFilesLock() {
  static auto* lock = new std::shared_mutex;
  return *lock;
}

// A network name is a file's base name; one that would climb out of the networks directory
// names no network.
bool PlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

std::string ConfigPath(const std::string& dir, const std::string& name) {
  return dir + "/" + name + ".json";
}

Result<Net> LoadFile(const std::string& dir, const std::string& name) {
  if (!PlainName(name)) return Fail(ErrNetworkNotFound);
  const std::string path = ConfigPath(dir, name);
  auto text = files::Read(path);
  if (!text) {
    if (!files::Exists(path)) return Fail(ErrNetworkNotFound);
    return Fail(text.error());
  }
  return DecodeNet(*text);
}

// A decoded network file with what identifies the file it came from. The file is held open: a
// network file is only ever replaced by a rename, so changed content comes with another inode,
// and while this descriptor lives no later file can be given the same inode number.
struct Decoded {
  Fd file;
  struct stat st {};
  std::shared_ptr<const Net> net;
  // The directory's change count when the file was last found to be this one (0: never trust).
  std::uint64_t checkedAt = 0;
};

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The decoded files of one networks directory, by network name, and the watch that tells when
// they must be looked at again.
struct DirSnapshots {
  explicit DirSnapshots(const std::string& dir) : changes(dir) {}
  DirChanges changes;
  std::map<std::string, Decoded, std::less<>> files;
};

// Never destroyed, like the lock. Taken only inside the network-files read lock, briefly.
std::shared_mutex& SnapshotsMu() {
  static auto* mu = new std::shared_mutex;
  return *mu;
}
// By directory, each made on first use.
std::map<std::string, std::unique_ptr<DirSnapshots>, std::less<>>& Snapshots() {
  static auto* snapshots = new std::map<std::string, std::unique_ptr<DirSnapshots>, std::less<>>;
  return *snapshots;
}

Result<std::string> ReadAll(int fd) {
  std::string data;
  if (const int err = io::ReadAll(fd, data); err != 0) return Fail(SysError("read", "", err));
  return data;
}

}  // namespace

NetFilesReader::NetFilesReader(std::string dir) : lock_(NetFilesLock()), dir_(std::move(dir)) {}

Result<Net> NetFilesReader::Load(const std::string& name) const {
  return LoadFile(dir_, name);
}

std::shared_ptr<const Net> NetFilesReader::Snapshot(const std::string& name) const {
  if (!PlainName(name)) return nullptr;
  DirSnapshots* dir = nullptr;
  std::uint64_t generation = 0;
  {
    std::shared_lock lock(SnapshotsMu());
    if (const auto it = Snapshots().find(dir_); it != Snapshots().end()) {
      dir = it->second.get();
      // While nothing in the directory or above it changed since the file was last checked, the
      // decoded record is still the file's: no stat is needed to know it.
      generation = dir->changes.Generation();
      const auto file = dir->files.find(name);
      if (generation != 0 && file != dir->files.end() && file->second.checkedAt == generation) {
        return file->second.net;
      }
    }
  }
  if (dir == nullptr) {
    std::unique_lock lock(SnapshotsMu());
    auto& slot = Snapshots()[dir_];
    if (!slot) slot = std::make_unique<DirSnapshots>(dir_);
    dir = slot.get();
    generation = dir->changes.Generation();
  }
  const std::string path = ConfigPath(dir_, name);
  struct stat now {};
  if (stat(path.c_str(), &now) != 0) {
    std::unique_lock lock(SnapshotsMu());
    dir->files.erase(name);
    return nullptr;
  }
  {
    std::unique_lock lock(SnapshotsMu());
    if (const auto it = dir->files.find(name);
        it != dir->files.end() && SameFile(it->second.st, now)) {
      it->second.checkedAt = generation;
      return it->second.net;
    }
  }
  // Identity and content are taken from one descriptor, so they belong together.
  Decoded fresh;
  fresh.file.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fresh.file.valid() || fstat(fresh.file.get(), &fresh.st) != 0) return nullptr;
  auto text = ReadAll(fresh.file.get());
  if (!text) return nullptr;
  auto decoded = DecodeNet(*text);
  std::unique_lock lock(SnapshotsMu());
  if (!decoded) {
    dir->files.erase(name);
    return nullptr;
  }
  fresh.net = std::make_shared<const Net>(std::move(*decoded));
  // Checked when the file was opened, which came after the count was read.
  fresh.checkedAt = generation;
  auto net = fresh.net;
  dir->files[name] = std::move(fresh);
  return net;
}

NetFilesWriter::NetFilesWriter(std::string dir) : lock_(NetFilesLock()), dir_(std::move(dir)) {}

Result<Net> NetFilesWriter::Load(const std::string& name) const {
  return LoadFile(dir_, name);
}

Status NetFilesWriter::Save(const Net& n) const {
  if (!PlainName(n.name)) return Fail(Errorf("invalid network name {}", Quote(n.name)));
  const std::string path = ConfigPath(dir_, n.name);
  if (auto w = files::Write(path + ".tmp", EncodeNet(n), 0644); !w) return w;
  if (rename((path + ".tmp").c_str(), path.c_str()) != 0) {
    return Fail(Errorf("rename {}.tmp {}: {}", path, path, ErrnoText(errno)));
  }
  return {};
}

}  // namespace vesk::network

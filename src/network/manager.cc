#include "network/manager.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "util/dir.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/io.h"
#include "util/quote.h"

namespace vesk::network {

const Error& ErrNetworkNotFound = *new Error("network not found");

std::shared_mutex& NetFilesLock() {
  // Never destroyed: DNS threads may still resolve names while the process exits.
  static auto* lock = new std::shared_mutex;
  return *lock;
}

namespace {

// A network name is a file's base name; one that would climb out of the networks directory
// names no network.
bool PlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

}  // namespace

Result<NetManager> NewNetworkManager() {
  auto ipt = IPTables::New();
  if (!ipt) return Fail(Errorf("failed to initialize iptables: {}", ipt.error().message()));
  NetManager m;
  m.ipt_ = std::move(*ipt);
  if (auto made = files::MkdirAll(m.networksDir_, 0755); !made) return Fail(made.error());
  return m;
}

std::string NetManager::configPath(const std::string& name) const {
  return networksDir_ + "/" + name + ".json";
}

Status NetManager::SaveConfig(const Net& n) const {
  std::unique_lock lock(NetFilesLock());
  return saveUnlocked(n);
}

Status NetManager::saveUnlocked(const Net& n) const {
  if (!PlainName(n.name)) return Fail(Errorf("invalid network name {}", Quote(n.name)));
  const std::string path = configPath(n.name);
  // The old file stays intact until the rename; a failed rename leaves the .tmp behind.
  if (auto w = files::Write(path + ".tmp", EncodeNet(n), 0644); !w) return w;
  if (rename((path + ".tmp").c_str(), path.c_str()) != 0) {
    return Fail(Errorf("rename {}.tmp {}: {}", path, path, ErrnoText(errno)));
  }
  return {};
}

Result<Net> NetManager::loadConfig(const std::string& name) const {
  if (!PlainName(name)) return Fail(ErrNetworkNotFound);
  const std::string path = configPath(name);
  auto text = files::Read(path);
  if (!text) {
    if (!files::Exists(path)) return Fail(ErrNetworkNotFound);
    return Fail(text.error());
  }
  return DecodeNet(*text);
}

namespace {

// A decoded network file with what identifies the file it came from. The file is held open: a
// network file is only ever replaced by a rename, so changed content comes with another inode,
// and while this descriptor lives no later file can be given the same inode number.
struct Snapshot {
  Fd file;
  struct stat st {};
  std::shared_ptr<const Net> net;
};

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Never destroyed, like the lock: DNS threads may still resolve names while the process exits.
std::shared_mutex& SnapshotsMu() {
  static auto* mu = new std::shared_mutex;
  return *mu;
}
std::map<std::string, Snapshot>& Snapshots() {
  static auto* snapshots = new std::map<std::string, Snapshot>;
  return *snapshots;
}

Result<std::string> ReadAll(int fd) {
  std::string data;
  if (const int err = io::ReadAll(fd, data); err != 0) return Fail(SysError("read", "", err));
  return data;
}

}  // namespace

std::shared_ptr<const Net> NetManager::loadSnapshot(const std::string& name) const {
  if (!PlainName(name)) return nullptr;
  const std::string path = configPath(name);
  struct stat now {};
  if (stat(path.c_str(), &now) != 0) {
    std::unique_lock lock(SnapshotsMu());
    Snapshots().erase(path);
    return nullptr;
  }
  {
    std::shared_lock lock(SnapshotsMu());
    const auto& all = Snapshots();
    if (const auto it = all.find(path); it != all.end() && SameFile(it->second.st, now)) {
      return it->second.net;
    }
  }
  // Identity and content are taken from one descriptor, so they belong together.
  Snapshot fresh;
  fresh.file.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fresh.file.valid() || fstat(fresh.file.get(), &fresh.st) != 0) return nullptr;
  auto text = ReadAll(fresh.file.get());
  if (!text) return nullptr;
  auto decoded = DecodeNet(*text);
  std::unique_lock lock(SnapshotsMu());
  if (!decoded) {
    Snapshots().erase(path);
    return nullptr;
  }
  fresh.net = std::make_shared<const Net>(std::move(*decoded));
  auto net = fresh.net;
  Snapshots()[path] = std::move(fresh);
  return net;
}

Result<Net> NetManager::GetNetwork(const std::string& name) const {
  std::shared_lock lock(NetFilesLock());
  return loadConfig(name);
}

bool NetManager::NetworkExists(const std::string& name) const {
  return PlainName(name) && files::Exists(configPath(name));
}

Result<std::vector<Net>> NetManager::getAllNetworks() const {
  std::vector<std::string> names;
  if (auto entries = files::ListDir(networksDir_)) {
    for (auto& e : *entries) {
      if (e.name.ends_with(".json")) names.push_back(std::move(e.name));
    }
  }
  std::sort(names.begin(), names.end());
  std::vector<Net> out;
  for (const auto& file : names) {
    auto text = files::Read(networksDir_ + "/" + file);
    if (!text) continue;
    auto n = DecodeNet(*text);
    if (n) out.push_back(std::move(*n));
  }
  return out;
}

Result<std::vector<Net>> NetManager::ListNetworks() const {
  return getAllNetworks();
}

Status validNetworkName(const std::string& name) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  bool ok = !name.empty() && name.size() <= 15 && letter(name[0]);
  for (std::size_t i = 1; ok && i < name.size(); ++i) {
    const char c = name[i];
    ok = letter(c) || digit(c) || c == '-' || c == '_';
  }
  if (!ok) return Fail(Errorf("network name {} is not a valid interface name", Quote(name)));
  return {};
}

std::string generateID() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return fmt::format("vesk-net-{}", ns);
}

}  // namespace vesk::network

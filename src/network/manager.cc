#include "network/manager.h"

#include <dirent.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "util/files.h"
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

Result<Net> NetManager::GetNetwork(const std::string& name) const {
  std::shared_lock lock(NetFilesLock());
  return loadConfig(name);
}

bool NetManager::NetworkExists(const std::string& name) const {
  return PlainName(name) && files::Exists(configPath(name));
}

Result<std::vector<Net>> NetManager::getAllNetworks() const {
  std::vector<std::string> names;
  if (DIR* d = opendir(networksDir_.c_str()); d != nullptr) {
    while (const dirent* e = readdir(d)) {
      std::string file = e->d_name;
      if (file.ends_with(".json")) names.push_back(std::move(file));
    }
    closedir(d);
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

/*
 * Sets up a NetManager and gives it its plain file operations. The constructor function checks the
 * packet-filter client before it makes the networks directory. Saving and loading one record each
 * open a transaction of their own, while listing reads the directory without one. A name reaches a
 * path only after PlainName or validNetworkName, and IDs come from the wall clock.
 */
#include "network/manager.h"

#include <algorithm>
#include <chrono>

#include "util/dir.h"
#include "util/files.h"
#include "util/quote.h"

namespace vesk::network {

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
  // Reached only once the packet-filter client works, so a manager is never returned without both.
  if (auto made = files::MkdirAll(m.networksDir_, 0755); !made) return Fail(made.error());
  return m;
}

Status NetManager::SaveConfig(const Net& n) const {
  return WriteFiles().Save(n);
}

Result<Net> NetManager::GetNetwork(const std::string& name) const {
  return ReadFiles().Load(name);
}

bool NetManager::NetworkExists(const std::string& name) const {
  // No lock is taken, so the answer can be stale by the time a later Load runs.
  return PlainName(name) && files::Exists(networksDir_ + "/" + name + ".json");
}

Result<std::vector<Net>> NetManager::getAllNetworks() const {
  std::vector<std::string> names;
  // A directory that cannot be listed gives an empty result rather than an error; the sort below
  // puts files in name order, so "a.json" comes before "vesk0.json".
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
  // 15 bytes is the longest Linux interface name (IFNAMSIZ less its terminator): "net-1" passes,
  // "1net" fails on its first byte and "my.net" on the dot.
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

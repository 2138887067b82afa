/*
 * Finds which socket and process hold an IPv4 address and port. It parses the text of
 * /proc/net/tcp or udp and their IPv6 tables, then searches every process's descriptor links for
 * that socket's inode. FindSocket works on texts it is given, while FindPortHolder reads the live
 * files and hands the inode it gets to Owner. IsLocalAddress answers its question separately, from
 * the interface list.
 */
#include "network/port_holder.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <vector>

#include "util/files.h"
#include "util/utf8.h"

namespace vesk::network {
namespace {

constexpr const char* kListen = "0A";  // TCP_LISTEN in /proc/net/tcp's st column

std::optional<std::uint32_t> Hex32(std::string_view text) {
  std::uint32_t v = 0;
  // The whole text must be hex: "0050" gives 80, while "005G" or an empty text gives nothing.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The IPv4 address (as in_addr's s_addr) a local-address column names: 8 hex digits, or 32 for
// an IPv6 socket, which takes IPv4 when it is "::" (every address, s_addr 0) or a mapped one.
std::optional<std::uint32_t> LocalIPv4(std::string_view hex) {
  if (hex.size() == 8) return Hex32(hex);
  if (hex.size() != 32) return std::nullopt;
  std::uint32_t w[4];
  for (int i = 0; i < 4; ++i) {
    auto v = Hex32(hex.substr(static_cast<std::size_t>(i) * 8, 8));
    if (!v) return std::nullopt;
    w[i] = *v;
  }
  if (w[0] != 0 || w[1] != 0) return std::nullopt;
  // The IPv6 wildcard maps to 0, the same value as an IPv4 socket bound to every address.
  if (w[2] == 0 && w[3] == 0) return 0;
  // ::ffff:a.b.c.d, its words printed in the host's order (x86-64: little-endian).
  if (w[2] == htonl(0x0000ffff)) return w[3];
  return std::nullopt;
}

std::optional<unsigned long> Scan(const std::string& table, std::uint32_t want, bool tcp,
                                  int port) {
  std::istringstream lines(table);
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::vector<std::string> f;
    for (std::string w; in >> w && f.size() < 10;)
      f.push_back(w);
    // Field 1 is ADDR:PORT, field 3 the state and field 9 the inode; shorter lines are skipped.
    if (f.size() < 10) continue;
    // For TCP only listeners count; for UDP any row with the port counts.
    if (tcp && f[3] != kListen) continue;
    const auto colon = f[1].find(':');
    if (colon == std::string::npos) continue;
    const auto p = Hex32(std::string_view(f[1]).substr(colon + 1));
    const auto addr = LocalIPv4(std::string_view(f[1]).substr(0, colon));
    if (!p || !addr || static_cast<int>(*p) != port) continue;
    if (want != 0 && *addr != 0 && *addr != want) continue;
    unsigned long inode = 0;
    const auto [end, ec] = std::from_chars(f[9].data(), f[9].data() + f[9].size(), inode);
    if (ec != std::errc{}) continue;
    return inode;
  }
  return std::nullopt;
}

// The first process with a descriptor for the socket.
PortHolder Owner(unsigned long inode) {
  // Each descriptor a process holds for the socket is a symlink with this target.
  const std::string link = fmt::format("socket:[{}]", inode);
  std::error_code ec;
  // Directories that can't be listed, processes that vanish and unreadable links are all skipped
  // through the error codes. With no match, the result has pid 0 and an empty name.
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = proc.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fd_ec)) {
      std::error_code read_ec;
      if (std::filesystem::read_symlink(fd.path(), read_ec).string() != link) continue;
      const std::string comm = files::Read(proc.path().string() + "/comm").value_or("");
      return {std::stoi(pid), std::string(utf8::TrimSpace(comm))};
    }
  }
  return {};
}

}  // namespace

std::optional<unsigned long> FindSocket(const std::string& v4, const std::string& v6,
                                        const std::string& address, bool tcp, int port) {
  in_addr want{};
  // Only dotted IPv4 is accepted; anything else finds nothing. The IPv4 table is searched before
  // the IPv6 one.
  if (inet_pton(AF_INET, address.c_str(), &want) != 1) return std::nullopt;
  if (auto found = Scan(v4, want.s_addr, tcp, port)) return found;
  return Scan(v6, want.s_addr, tcp, port);
}

std::optional<PortHolder> FindPortHolder(const std::string& address, const std::string& protocol,
                                         int port) {
  // Any protocol text other than "udp" is treated as TCP. A missing file reads as empty text and
  // so matches nothing.
  const bool tcp = protocol != "udp";
  const std::string base = tcp ? "/proc/net/tcp" : "/proc/net/udp";
  const auto inode = FindSocket(files::Read(base).value_or(""),
                                files::Read(base + "6").value_or(""), address, tcp, port);
  if (!inode) return std::nullopt;
  return Owner(*inode);
}

bool IsLocalAddress(const std::string& address) {
  in_addr want{};
  if (inet_pton(AF_INET, address.c_str(), &want) != 1) return false;
  if (want.s_addr == 0 || (ntohl(want.s_addr) >> 24) == 127) return true;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  // The loop stops at the first interface with an equal IPv4 address, and the list is freed either
  // way once getifaddrs has succeeded.
  for (const ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    found = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr == want.s_addr;
  }
  freeifaddrs(list);
  return found;
}

}  // namespace vesk::network

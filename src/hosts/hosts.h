// The shared hosts file of each network, /var/run/vesk/hosts/<network>/hosts, bind-mounted over
// /etc/hosts of every container of the network. Files are always rewritten in place (never
// renamed over) so running containers see each change; every read-modify-write holds the one
// process-wide hosts lock, which is never taken together with the network-files lock. Removing a
// container drops the lines of its name and nameless lines of its address, but keeps a line of the
// same address that carries another name: the address is released before the line goes, so a
// container that was given it meanwhile keeps its own line.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace vesk::hosts {

inline constexpr const char* kHostsDir = "/var/run/vesk/hosts";
/// What a hosts file holds before any container line, and at the head of every full rewrite.
inline constexpr std::string_view kBaseText =
    "127.0.0.1       localhost\n"
    "::1             localhost ip6-localhost ip6-loopback\n"
    "\n"
    "# containers vesk-net\n";
inline constexpr std::string_view kMarker = "# containers vesk-net";

struct ContainerInfo {
  std::string ID;
  std::string Name;
  std::string IP;
  std::vector<std::string> Aliases{};  // further names on the same line
};

class HostsManager {
 public:
  /// Puts "<ip>       <name>" right after the marker line, replacing any line of that name;
  /// aliases (a compose service's name and its network aliases) follow the name on that line,
  /// each once, so that a resolver reading the file finds them as the network's DNS does.
  [[nodiscard]] Status AddContainer(const std::string& ip, const std::string& name,
                                    const std::vector<std::string>& aliases = {}) const;
  /// Drops every line of that name and every line of that address.
  [[nodiscard]] Status RemoveContainer(const std::string& ip, const std::string& name) const;
  /// Replaces the whole file by the base text and one line per named container.
  [[nodiscard]] Status UpdateAllContainers(
      const std::map<std::string, ContainerInfo>& containers) const;

  const std::string& networkName() const { return networkName_; }
  const std::string& hostsPath() const { return hostsPath_; }

 private:
  friend Result<HostsManager> NewHostsManager(const std::string& network);
  std::string networkName_;
  std::string hostsPath_;
};

/// Makes the network's hosts directory and, when missing, the file with the base text.
[[nodiscard]] Result<HostsManager> NewHostsManager(const std::string& network);

/// The white-space separated fields of a line; none for a blank or "#" line.
std::vector<std::string> hostFields(std::string_view line);
/// Whether any name field of the line equals `name` (never for an empty name).
bool hostLineHasName(std::string_view line, std::string_view name);
/// Whether the line's address field equals `ip`.
bool hostLineHasIP(std::string_view line, std::string_view ip);

}  // namespace vesk::hosts

#include "hosts/hosts.h"

#include <algorithm>
#include <mutex>

#include "util/files.h"

namespace vesk::hosts {
namespace {

std::mutex& hostsMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string ContainerLine(const std::string& ip, const std::string& name,
                          const std::vector<std::string>& aliases) {
  std::string line = fmt::format("{}       {}", ip, name);
  std::vector<std::string> seen{name};
  for (const auto& a : aliases) {
    if (a.empty() || std::find(seen.begin(), seen.end(), a) != seen.end()) continue;
    seen.push_back(a);
    line += " " + a;
  }
  return line;
}

bool Space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Reads, lets `edit` change the lines and writes the result back into the same file.
template <typename Edit>
Status Rewrite(const std::string& path, Edit edit) {
  std::lock_guard lock(hostsMutex());
  auto text = files::Read(path);
  if (!text) return Fail(Errorf("failed to read hosts: {}", text.error().message()));
  auto lines = SplitLines(*text);
  edit(lines);
  if (auto w = files::Write(path, JoinLines(lines), 0644); !w) {
    return Fail(Errorf("failed to write hosts: {}", w.error().message()));
  }
  return {};
}

}  // namespace

Result<HostsManager> NewHostsManager(const std::string& network) {
  // The name becomes a directory: one that could climb out of the hosts tree is refused.
  if (network.empty() || network == "." || network == ".." ||
      network.find('/') != std::string::npos) {
    return Fail(Errorf("failed to create hosts dir: invalid network name {}", network));
  }
  HostsManager m;
  m.networkName_ = network;
  const std::string dir = std::string(kHostsDir) + "/" + network;
  m.hostsPath_ = dir + "/hosts";
  if (auto made = files::MkdirAll(dir, 0755); !made) {
    return Fail(Errorf("failed to create hosts dir: {}", made.error().message()));
  }
  // Under the lock: a manager made while another one adds a line must not write the base text
  // over that line.
  std::lock_guard lock(hostsMutex());
  if (!files::Exists(m.hostsPath_)) {
    if (auto w = files::Write(m.hostsPath_, kBaseText, 0644); !w) {
      return Fail(Errorf("failed to create hosts file: {}", w.error().message()));
    }
  }
  return m;
}

Status HostsManager::AddContainer(const std::string& ip, const std::string& name,
                                  const std::vector<std::string>& aliases) const {
  return Rewrite(hostsPath_, [&](std::vector<std::string>& lines) {
    std::erase_if(lines, [&](const std::string& l) { return hostLineHasName(l, name); });
    const std::string entry = ContainerLine(ip, name, aliases);
    for (auto it = lines.begin(); it != lines.end(); ++it) {
      if (it->find(kMarker) != std::string::npos) {
        lines.insert(it + 1, entry);
        return;
      }
    }
    lines.push_back(entry);
  });
}

Status HostsManager::RemoveContainer(const std::string& ip, const std::string& name) const {
  // The address is released in the network record before this runs, so another container may
  // already hold it and have written its own line: only lines of this name, or lines of the
  // address that name nobody, are this container's to drop.
  return Rewrite(hostsPath_, [&](std::vector<std::string>& lines) {
    std::erase_if(lines, [&](const std::string& l) {
      return hostLineHasName(l, name) || (hostLineHasIP(l, ip) && hostFields(l).size() < 2);
    });
  });
}

Status HostsManager::UpdateAllContainers(
    const std::map<std::string, ContainerInfo>& containers) const {
  std::string text(kBaseText);
  for (const auto& [id, c] : containers) {
    if (!c.Name.empty() && !c.IP.empty()) text += ContainerLine(c.IP, c.Name, c.Aliases) + "\n";
  }
  std::lock_guard lock(hostsMutex());
  if (auto w = files::Write(hostsPath_, text, 0644); !w) {
    return Fail(Errorf("failed to write hosts: {}", w.error().message()));
  }
  return {};
}

std::vector<std::string> hostFields(std::string_view line) {
  std::vector<std::string> fields;
  std::size_t i = 0;
  while (i < line.size() && Space(line[i]))
    ++i;
  if (i == line.size() || line[i] == '#') return fields;
  while (i < line.size()) {
    const std::size_t start = i;
    while (i < line.size() && !Space(line[i]))
      ++i;
    fields.emplace_back(line.substr(start, i - start));
    while (i < line.size() && Space(line[i]))
      ++i;
  }
  return fields;
}

bool hostLineHasName(std::string_view line, std::string_view name) {
  if (name.empty()) return false;
  const auto fields = hostFields(line);
  if (fields.size() < 2) return false;
  for (std::size_t i = 1; i < fields.size(); ++i) {
    if (fields[i] == name) return true;
  }
  return false;
}

bool hostLineHasIP(std::string_view line, std::string_view ip) {
  const auto fields = hostFields(line);
  return !fields.empty() && fields[0] == ip;
}

}  // namespace vesk::hosts

// Host settings the daemon relies on: IPv4 forwarding, the three outside commands on the search
// path, and room for images and containers under the state directory.
#include <sys/stat.h>
#include <unistd.h>

#include "doctor/checks.h"
#include "system/disk.h"
#include "util/files.h"

namespace vesk::doctor {
namespace {

// Pairs each outside command with the package that CheckCommands names in its fix.
struct Program {
  const char* name;
  const char* package;
};
constexpr Program kPrograms[] = {
    {"ip", "iproute2"}, {"iptables", "iptables"}, {"nsenter", "util-linux"}};

}  // namespace

bool OnPath(const std::string& program, const std::string& path_env) {
  std::size_t start = 0;
  for (;;) {
    const auto colon = path_env.find(':', start);
    // When no colon remains, substr up to npos takes the rest. For example, "/usr/bin::/bin" tries
    // /usr/bin, skips the empty middle entry, then tries /bin.
    std::string dir = path_env.substr(start, colon == std::string::npos ? colon : colon - start);
    // An empty entry would mean the current directory, which the runner never searches.
    if (!dir.empty()) {
      const std::string file = dir + "/" + program;
      struct stat st {};
      // The file must be a regular file that this process may execute. A directory or a
      // non-executable file of that name does not count.
      if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0)
        return true;
    }
    if (colon == std::string::npos) return false;
    start = colon + 1;
  }
}

Check CheckForwarding(const Context& c) {
  const std::string name = "ip_forward";
  const std::string file = c.settings.proc + "/sys/net/ipv4/ip_forward";
  auto text = files::Read(file);
  if (!text) {
    return Failed(name, text.error().message(),
                  "mount /proc so the daemon can switch forwarding on");
  }
  // Only the first byte is read, so "1\n" means on. An empty file falls through as off.
  if (!text->empty() && (*text)[0] == '1') return Ok(name, "IPv4 forwarding is on");
  // Forwarding that is off is only a warning while no daemon runs, because starting the daemon
  // switches it on. With a daemon running it is a failure.
  if (!c.daemon_running) {
    return Warn(name, "IPv4 forwarding is off until the daemon starts",
                "start the daemon with veskd up, which switches it on");
  }
  return Failed(name, "IPv4 forwarding is off: containers cannot reach anything beyond the host",
                "run sysctl -w net.ipv4.ip_forward=1 and find what turned it off");
}

std::vector<Check> CheckCommands(const Context& c) {
  std::vector<Check> out;
  for (const auto& p : kPrograms) {
    const std::string name = std::string("command ") + p.name;
    if (OnPath(p.name, c.settings.path_env)) {
      out.push_back(Ok(name, "found on the search path"));
    } else {
      out.push_back(Failed(name, fmt::format("{} is not on the search path", p.name),
                           fmt::format("install the package {} (apt-get install {}, apk add {})",
                                       p.package, p.package, p.package)));
    }
  }
  return out;
}

Check CheckFreeSpace(const Context& c) {
  const std::string name = "free space";
  // The state directory may not exist yet, so the free space is measured on the file system of its
  // deepest existing ancestor.
  const std::string where = NearestExisting(c.settings.state_dir);
  auto free = system::GetFreeDiskSpace(where);
  if (!free) return Warn(name, free.error().message(), "make " + where + " readable for root");
  using system::FormatSize;
  const std::string figure = fmt::format("{} free on {}", FormatSize(*free), where);
  const std::string fix = fmt::format(
      "free space on the file system of {} (vesk image delete removes unused images)", where);
  // The thresholds the operations themselves refuse at: a host called fine here starts both.
  if (*free < system::kImageMinFree) {
    return Failed(
        name,
        fmt::format("{}; vesk up needs {}, image pulls and imports {}", figure,
                    FormatSize(system::kContainerMinFree), FormatSize(system::kImageMinFree)),
        fix);
  }
  // This is reached only when the image threshold is met, so the line names only what vesk up
  // needs.
  if (*free < system::kContainerMinFree) {
    return Failed(
        name, fmt::format("{}; vesk up needs {}", figure, FormatSize(system::kContainerMinFree)),
        fix);
  }
  return Ok(name, figure);
}

}  // namespace vesk::doctor

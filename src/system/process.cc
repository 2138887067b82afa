/*
 * Decides whether a pid is still a container's init: it must exist, live in a PID namespace other
 * than ours, and be process 1 of its own namespace.
 */
#include "system/process.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <sstream>

#include "util/files.h"

namespace vesk::system {

bool IsContainerInit(pid_t pid) {
  if (pid <= 0) return false;
  // EPERM still means the process exists.
  if (kill(pid, 0) != 0 && errno != EPERM) return false;

  struct stat ours {
  }, theirs{};
  if (stat("/proc/self/ns/pid", &ours) != 0) return false;
  if (stat(fmt::format("/proc/{}/ns/pid", pid).c_str(), &theirs) != 0) return false;
  if (ours.st_ino == theirs.st_ino && ours.st_dev == theirs.st_dev) return false;

  // NSpid lists the pid in each nested namespace, outermost first; the last is its own.
  auto status = files::Read(fmt::format("/proc/{}/status", pid));
  if (!status) return false;
  std::istringstream lines(*status);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("NSpid:")) continue;
    std::istringstream fields(line.substr(6));
    std::string field, last;
    int count = 0;
    while (fields >> field) {
      last = field;
      ++count;
    }
    // "NSpid: 4321 1" gives count 2 and last "1"; a host process lists a single pid.
    return count >= 2 && last == "1";
  }
  return false;
}

}  // namespace vesk::system

// A minimal container root made from Debian's static busybox: /bin with the shell and common
// tools as links to busybox, and the usual top directories. Tests add scripts to it.
#pragma once

#include <unistd.h>

#include <string>

#include "util/files.h"
#include "util/process.h"

namespace vesk::testing {

inline constexpr const char* kBusybox = "/bin/busybox";

/// Fills dir with a busybox root; with_proc = false leaves out /proc for the failure cases.
inline bool MakeBusyboxRoot(const std::string& dir, bool with_proc = true) {
  if (!files::MkdirAll(dir + "/bin")) return false;
  auto copied = process::Output({"cp", kBusybox, dir + "/bin/busybox"});
  if (!copied) return false;
  for (const char* applet : {"sh", "cat",   "echo", "env",  "hostname", "ls",       "pwd",  "sleep",
                             "id", "mount", "ip",   "wget", "httpd",    "nslookup", "true", "false",
                             "tr", "grep",  "sort", "cut",  "kill",     "seq",      "stty"}) {
    if (symlink("busybox", (dir + "/bin/" + applet).c_str()) != 0) return false;
  }
  for (const char* d : {"/etc", "/tmp", "/dev", "/sys", "/root"}) {
    if (!files::MkdirAll(dir + d)) return false;
  }
  if (with_proc && !files::MkdirAll(dir + "/proc")) return false;
  return true;
}

}  // namespace vesk::testing

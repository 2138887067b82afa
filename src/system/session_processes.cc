/*
 * Finds an exec session's processes by scanning /proc within the container's PID namespace, and
 * ends them. The constructor records that namespace, the leader's session and the file on its
 * standard output, then holds a first set of members. End repeats scan, match and hold, stopping
 * each newly held process, until a look stops nobody, then kills every held process through its
 * pidfd.
 */
#include "system/session_processes.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <sstream>

#include "util/dir.h"
#include "util/files.h"

namespace vesk::system {
namespace {

// Each look stops what it found; a process that forked in between is found by the next one.
constexpr int kMaxLooks = 32;

std::optional<pid_t> ParsePid(std::string_view text) {
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // Whole text and positive only: "self" and "123abc" from /proc give nothing.
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

int PidfdOpen(pid_t pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

void PidfdSignal(int pidfd, int sig) {
  (void)syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
}

}  // namespace

SessionProcesses::SessionProcesses(pid_t leader, pid_t init)
    : leader_(leader), init_(init), leader_fd_(PidfdOpen(leader)) {
  struct stat st {};
  // Without the init's namespace pidns_ stays empty, Read and Scan find nothing, and End reaches
  // only the leader's process group.
  if (stat(fmt::format("/proc/{}/ns/pid", init).c_str(), &st) == 0) {
    pidns_ = FileId{st.st_dev, st.st_ino};
  }
  if (getsid(leader) == leader) sid_ = leader;
  // stat follows the fd link, so output_ identifies the terminal or pipe itself.
  if (stat(fmt::format("/proc/{}/fd/1", leader).c_str(), &st) == 0) {
    output_ = FileId{st.st_dev, st.st_ino};
  }
  const std::vector<Proc> procs = Scan();
  // pidns_, sid_ and output_ must be set before this first scan, since Read and Members use them.
  Hold(procs, Members(procs));
}

std::optional<SessionProcesses::Proc> SessionProcesses::Read(pid_t pid) const {
  struct stat st {};
  if (!pidns_ || stat(fmt::format("/proc/{}/ns/pid", pid).c_str(), &st) != 0) return std::nullopt;
  if (FileId{st.st_dev, st.st_ino} != *pidns_) return std::nullopt;
  auto text = files::Read(fmt::format("/proc/{}/stat", pid));
  if (!text) return std::nullopt;
  // The name in parentheses may hold anything; the fields after its last ')' are fixed: state,
  // ppid, pgrp, session, and the start time as the 20th.
  const std::size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text->substr(close + 1));
  std::vector<std::string> f;
  for (std::string w; f.size() < 20 && fields >> w;)
    f.push_back(w);
  // A zombie is over already; its parent reaps it.
  if (f.size() < 20 || f[0] == "Z" || f[0] == "X") return std::nullopt;
  Proc p;
  p.pid = pid;
  p.ppid = ParsePid(f[1]).value_or(0);
  p.sid = ParsePid(f[3]).value_or(0);
  // A start time that does not parse stays 0.
  std::from_chars(f[19].data(), f[19].data() + f[19].size(), p.start);
  return p;
}

std::vector<SessionProcesses::Proc> SessionProcesses::Scan() const {
  std::vector<Proc> out;
  auto entries = files::ListDir("/proc");
  if (!pidns_ || !entries) return out;
  for (const auto& e : *entries) {
    const auto pid = ParsePid(e.name);
    // The init is never a member, so End never stops or kills it.
    if (!pid || *pid == init_) continue;
    if (auto p = Read(*pid)) out.push_back(*p);
  }
  return out;
}

bool SessionProcesses::HoldsOutput(pid_t pid) const {
  if (!output_) return false;
  const std::string dir = fmt::format("/proc/{}/fd", pid);
  auto fds = files::ListDir(dir);
  // A directory that cannot be listed, or an fd closed meanwhile, counts as no tie.
  if (!fds) return false;
  for (const auto& fd : *fds) {
    struct stat st {};
    if (stat((dir + "/" + fd.name).c_str(), &st) == 0 && FileId{st.st_dev, st.st_ino} == *output_)
      return true;
  }
  return false;
}

std::set<pid_t> SessionProcesses::Members(const std::vector<Proc>& procs) const {
  std::set<pid_t> in;
  for (const Proc& p : procs) {
    // A held process stays a member by its key after it leaves the session or moves to the init.
    if (p.ppid == leader_ || (sid_ && p.sid == *sid_) || held_.contains({p.pid, p.start}) ||
        HoldsOutput(p.pid)) {
      in.insert(p.pid);
    }
  }
  // And everything below those.
  for (bool grew = true; grew;) {
    grew = false;
    for (const Proc& p : procs) {
      if (!in.contains(p.pid) && in.contains(p.ppid)) grew = in.insert(p.pid).second;
    }
  }
  return in;
}

bool SessionProcesses::Hold(const std::vector<Proc>& procs, const std::set<pid_t>& members) {
  bool found = false;
  for (const Proc& p : procs) {
    if (!members.contains(p.pid) || held_.contains({p.pid, p.start})) continue;
    Fd pidfd(PidfdOpen(p.pid));
    if (!pidfd.valid()) continue;
    // The pidfd names whatever has the pid now: it counts only if that is still the process seen.
    const auto now = Read(p.pid);
    // Gone, moved out of the namespace, or a new process with the same pid: not held.
    if (!now || now->start != p.start) continue;
    held_.emplace(std::pair{p.pid, p.start}, Held{std::move(pidfd), false});
    found = true;
  }
  return found;
}

void SessionProcesses::End(std::chrono::milliseconds grace) {
  ::kill(-leader_, SIGHUP);
  if (leader_fd_.valid()) {
    pollfd p{leader_fd_.get(), POLLIN, 0};
    // A pidfd polls ready once its process has exited; after EINTR the full grace starts again.
    while (::poll(&p, 1, static_cast<int>(grace.count())) < 0 && errno == EINTR) {
    }
  }
  // A look that stops nobody ends the loop; after kMaxLooks the kill comes anyway.
  for (int look = 0; look < kMaxLooks; ++look) {
    const std::vector<Proc> procs = Scan();
    Hold(procs, Members(procs));
    bool stopped_any = false;
    for (auto& [id, held] : held_) {
      if (held.stopped) continue;
      PidfdSignal(held.pidfd.get(), SIGSTOP);
      held.stopped = stopped_any = true;
    }
    if (!stopped_any) break;
  }
  ::kill(-leader_, SIGKILL);
  for (auto& [id, held] : held_)
    PidfdSignal(held.pidfd.get(), SIGKILL);
}

}  // namespace vesk::system

/*
 * Reads a Unix-socket peer's credentials and groups, and lets the calling thread borrow that
 * identity for file access. PeerOf fills a Peer from SO_PEERCRED and GroupsOf, which prefers the C
 * library's group list in dynamic builds and otherwise reads the group file. PeerScope::Enter
 * saves the thread's fsuid, fsgid and groups before installing the peer's, and Restore, run by the
 * destructor, puts them back.
 */
#include "system/peer.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "system/accounts.h"

namespace vesk::system {
namespace {

// The groups that list user on their line of the group file.
std::vector<gid_t> GroupsFromFile(const std::string& user) {
  std::vector<gid_t> out;
  std::ifstream in("/etc/group");
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream ss(line);
    std::string f;
    while (std::getline(ss, f, ':'))
      fields.push_back(f);
    // A line with no members, such as "wheel:x:10:", splits into three fields because getline
    // yields nothing after the last colon, so it is skipped.
    if (fields.size() < 4) continue;
    std::stringstream members(fields[3]);
    std::string m;
    while (std::getline(members, m, ',')) {
      if (m != user) continue;
      char* end = nullptr;
      const unsigned long id = std::strtoul(fields[2].c_str(), &end, 10);
      if (end != fields[2].c_str() && *end == '\0') out.push_back(static_cast<gid_t>(id));
      break;
    }
  }
  return out;
}

std::vector<gid_t> GroupsOf(uid_t uid, gid_t gid) {
  std::vector<gid_t> groups{gid};
  const auto name = UserName(uid);
  if (!name) return groups;
#ifndef VESK_ACCOUNTS_FROM_FILES
  int n = 64;
  std::vector<gid_t> list(static_cast<std::size_t>(n));
  // A buffer too small makes getgrouplist fail and store the needed count in n; one retry uses
  // that size, and a second failure empties the list so the file is read instead.
  if (getgrouplist(name->c_str(), gid, list.data(), &n) < 0) {
    list.resize(static_cast<std::size_t>(n));
    if (getgrouplist(name->c_str(), gid, list.data(), &n) < 0) n = 0;
  }
  list.resize(static_cast<std::size_t>(n));
  // The C library's list already includes gid, so it is returned without the file's groups.
  if (!list.empty()) return list;
#endif
  for (gid_t g : GroupsFromFile(*name))
    if (std::find(groups.begin(), groups.end(), g) == groups.end()) groups.push_back(g);
  return groups;
}

// The raw calls: the C library's wrappers of setgroups would change every thread of the daemon.
long SetGroups(const std::vector<gid_t>& groups) {
  return syscall(SYS_setgroups, groups.size(), groups.data());
}
uid_t SetFsuid(uid_t id) {
  return static_cast<uid_t>(syscall(SYS_setfsuid, id));
}
gid_t SetFsgid(gid_t id) {
  return static_cast<gid_t>(syscall(SYS_setfsgid, id));
}

}  // namespace

Result<Peer> PeerOf(int socket_fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Fail(SysError("getsockopt", "SO_PEERCRED", errno));
  }
  Peer p{.uid = cred.uid, .gid = cred.gid, .groups = {}};
  // A root peer keeps no groups: PeerScope switches nothing for root.
  if (!p.IsRoot()) p.groups = GroupsOf(cred.uid, cred.gid);
  return p;
}

Result<PeerScope> PeerScope::Enter(const Peer& peer) {
  PeerScope s;
  if (peer.IsRoot()) return s;
  const int n = getgroups(0, nullptr);
  if (n < 0) return Fail(SysError("getgroups", "daemon", errno));
  s.groups_.resize(static_cast<std::size_t>(n));
  if (n > 0 && getgroups(n, s.groups_.data()) < 0) {
    return Fail(SysError("getgroups", "daemon", errno));
  }
  // Passing -1 changes nothing and answers the current value, which is how the saved ids are read.
  s.fsuid_ = SetFsuid(static_cast<uid_t>(-1));
  s.fsgid_ = SetFsgid(static_cast<gid_t>(-1));
  if (SetGroups(peer.groups) != 0) return Fail(SysError("setgroups", "request user", errno));
  // Set only once setgroups succeeded: an earlier failure leaves nothing to undo, and a later one
  // is undone by the destructor.
  s.active_ = true;
  SetFsgid(peer.gid);
  SetFsuid(peer.uid);
  // The calls answer the previous value and never an error: asking again shows whether they held.
  if (SetFsuid(static_cast<uid_t>(-1)) != peer.uid ||
      SetFsgid(static_cast<gid_t>(-1)) != peer.gid) {
    return Fail(Errorf("cannot act as user {}", peer.uid));
  }
  return s;
}

PeerScope::PeerScope(PeerScope&& other) noexcept
    : active_(std::exchange(other.active_, false)),
      fsuid_(other.fsuid_),
      fsgid_(other.fsgid_),
      groups_(std::move(other.groups_)) {}

PeerScope::~PeerScope() {
  Restore();
}

// Clearing active_ first makes a second call do nothing; the saved state returns in the reverse of
// Enter's order.
void PeerScope::Restore() {
  if (!active_) return;
  active_ = false;
  SetFsuid(fsuid_);
  SetFsgid(fsgid_);
  (void)SetGroups(groups_);
}

}  // namespace vesk::system

// Who may reach the daemon: the control socket (answering, owned by root and group vesk, mode
// 0660), the group itself, and whether the user asking belongs to it. The account files are read
// directly, as the daemon does, so the answers match what the daemon will apply.
#include <sys/stat.h>

#include <cerrno>

#include "doctor/checks.h"
#include "system/accounts.h"

namespace vesk::doctor {
namespace {

constexpr const char* kGroup = "vesk";

// Root and an empty user get the "<user>" placeholder instead of their own name.
std::string GroupFix(const std::string& user) {
  return fmt::format("groupadd vesk && usermod -aG vesk {}, then log in again",
                     user.empty() || user == "root" ? "<user>" : user);
}

}  // namespace

// Checks run in order: existence, file type, permission to connect, liveness, then owner, group
// and mode. A missing socket is only a warning while the daemon is down; any other stat failure
// fails the check.
Check CheckSocket(const Context& c) {
  const std::string name = "control socket";
  const std::string& path = c.settings.socket;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT && !c.daemon_running) {
      return Warn(name, fmt::format("no socket at {}: the daemon is not running", path),
                  "start it with veskd up (it stays in the foreground)");
    }
    return Failed(name, SysError("stat", path, errno).message(),
                  "restart the daemon (veskd down, then veskd up), which makes the socket again");
  }
  if (!S_ISSOCK(st.st_mode)) {
    return Failed(name, fmt::format("{} is not a socket", path),
                  fmt::format("remove {}; veskd up makes the socket there", path));
  }
  // Tested before liveness, so a refused user gets a warning rather than a report of a dead
  // socket.
  if (c.socket_denied) {
    return Warn(name,
                fmt::format("{} refuses this user: only root and group vesk may connect", path),
                "run the check as root (sudo veskd doctor), or ask the daemon with vesk doctor as "
                "a member of group vesk");
  }
  if (!c.socket_answers) {
    return Failed(name, fmt::format("nothing answers on {}: a crashed daemon left it", path),
                  "run veskd up, which replaces it, or veskd down, which removes it");
  }
  // Without the group the expected group id falls back to 0. Masking with 07777 drops the
  // file-type bits, so a socket with mode 0140660 compares as 0660.
  const gid_t want_gid = system::GroupID(kGroup, c.settings.group_file).value_or(0);
  const unsigned mode = st.st_mode & 07777;
  if (st.st_uid != 0 || st.st_gid != want_gid || mode != 0660) {
    return Failed(name,
                  fmt::format("{} is {}:{} mode {:04o}, not 0:{} mode 0660", path, st.st_uid,
                              st.st_gid, mode, want_gid),
                  fmt::format("chown 0:{} {} && chmod 0660 {} (veskd up sets both on every start)",
                              want_gid, path, path));
  }
  return Ok(name, fmt::format("{} answers; owner 0, group {}, mode 0660", path, want_gid));
}

Check CheckGroup(const Context& c) {
  const std::string name = "group vesk";
  auto gid = system::GroupID(kGroup, c.settings.group_file);
  if (!gid) {
    return Warn(name, "group vesk does not exist: only root can use the socket",
                GroupFix(c.settings.user));
  }
  return Ok(name, fmt::format("group vesk has id {}", *gid));
}

// An empty user and root pass at once. A missing group is reported before membership, with a
// command that also creates the group.
Check CheckMembership(const Context& c) {
  const std::string name = "group member";
  const std::string& user = c.settings.user;
  if (user.empty()) return Ok(name, "no user named to check");
  if (user == "root") return Ok(name, "root needs no group");
  auto gid = system::GroupID(kGroup, c.settings.group_file);
  if (!gid) return Warn(name, fmt::format("{} cannot join a missing group", user), GroupFix(user));
  // Membership is decided from the configured group and passwd files, not from the running
  // process's groups.
  if (!system::InGroup(user, kGroup, c.settings.group_file, c.settings.passwd_file)) {
    return Warn(name, fmt::format("{} is not in group vesk: only root can use the daemon", user),
                fmt::format("usermod -aG vesk {}, then log in again", user));
  }
  return Ok(name, fmt::format("{} is in group vesk (a new login applies a new membership)", user));
}

}  // namespace vesk::doctor

#pragma once

// Looks up local users and groups by reading /etc/group and /etc/passwd directly. The daemon also
// runs, statically linked, inside a distribution built on another C library, where the name
// service plug-ins of the library it was linked with cannot be loaded; the account files are what
// both systems share. The dynamically linked daemon asks the system's group database first, so a
// group from a directory service (LDAP, sssd) is found too; the static build reads the file only
// (VESK_ACCOUNTS_FROM_FILES).

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace vesk::system {

// The ID of the first group called name in the group file, if any.
std::optional<gid_t> GroupID(std::string_view name, const std::string& groupFile = "/etc/group");

// The ID of the group called name: from the system's group database (dynamically linked
// builds), else from the group file.
std::optional<gid_t> LookupGroupID(std::string_view name,
                                   const std::string& groupFile = "/etc/group");

// The home folder of the first user with this ID in the password file, if any and not empty.
std::optional<std::string> HomeDir(uid_t uid, const std::string& passwdFile = "/etc/passwd");

// The name of the first user with this ID in the password file, if any.
std::optional<std::string> UserName(uid_t uid, const std::string& passwdFile = "/etc/passwd");
// Whether user belongs to group: listed on the group's line, or the group is the user's primary
// group in the password file. False when the group does not exist.
bool InGroup(std::string_view user, std::string_view group,
             const std::string& groupFile = "/etc/group",
             const std::string& passwdFile = "/etc/passwd");
}  // namespace vesk::system

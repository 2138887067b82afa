/*
 * Answers account questions (a group's gid, a uid's home or name, group membership) by scanning
 * files in passwd and group format. ForEachEntry walks the entry lines and hands their colon-split
 * fields to a callback until it returns true, so each query stops at the first line that settles
 * it. LookupGroupID first asks the system group database through getgrnam_r, unless built with
 * VESK_ACCOUNTS_FROM_FILES, and falls back to the file when that gives nothing.
 */
#include "system/accounts.h"

#include <grp.h>

#include <cerrno>
#include <charconv>
#include <functional>
#include <vector>

#include "util/files.h"

namespace vesk::system {
namespace {

// Splits one account-file line at ':' ("name:x:1000:...").
std::vector<std::string_view> Fields(std::string_view line) {
  // Empty fields between colons are kept, so field positions match the file's columns.
  std::vector<std::string_view> fields;
  for (;;) {
    const auto colon = line.find(':');
    fields.push_back(line.substr(0, colon));
    if (colon == std::string_view::npos) return fields;
    line.remove_prefix(colon + 1);
  }
}

// A decimal ID as the files hold it; anything else (empty, signs, overflow) is no ID.
template <typename Id>
std::optional<Id> ParseID(std::string_view text) {
  // Parsed as unsigned long and bounded by the Id type's maximum. For a 32-bit gid_t, "4294967295"
  // is accepted and "4294967296" rejected.
  unsigned long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      value > static_cast<Id>(-1)) {
    return std::nullopt;
  }
  return static_cast<Id>(value);
}

// Calls match on the fields of each entry line until it returns true. Comments, blank lines and
// the "+"/"-" lines of NIS compatibility are no entries.
void ForEachEntry(const std::string& file, std::size_t minFields,
                  const std::function<bool(const std::vector<std::string_view>&)>& match) {
  const auto text = files::Read(file);
  // An unreadable file has no entries, so every query gives its empty answer and InGroup gives
  // false.
  if (!text) return;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    const std::string_view line = rest.substr(0, newline);
    // A last line without a newline is still read.
    rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
    if (line.empty() || line.front() == '#' || line.front() == '+' || line.front() == '-') continue;
    const auto fields = Fields(line);
    // Lines with too few fields are skipped rather than ending the scan.
    if (fields.size() >= minFields && match(fields)) return;
  }
}

}  // namespace

std::optional<gid_t> GroupID(std::string_view name, const std::string& groupFile) {
  std::optional<gid_t> found;
  ForEachEntry(groupFile, 3, [&](const std::vector<std::string_view>& fields) {
    if (fields[0] != name) return false;
    found = ParseID<gid_t>(fields[2]);
    // A matching name with an unparsable gid does not stop the scan, so a later line with the same
    // name can still answer.
    return found.has_value();
  });
  return found;
}

std::optional<gid_t> LookupGroupID(std::string_view name, const std::string& groupFile) {
#ifndef VESK_ACCOUNTS_FROM_FILES
  const std::string wanted(name);
  std::vector<char> buf(16384);
  for (;;) {
    struct group entry {};
    struct group* found = nullptr;
    const int rc = getgrnam_r(wanted.c_str(), &entry, buf.data(), buf.size(), &found);
    // The buffer doubles from 16 KiB while the entry does not fit, up to 1 MiB. Past that, or on
    // any other error or a missing entry, the group file is read instead.
    if (rc == ERANGE && buf.size() < (1U << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == 0 && found != nullptr) return found->gr_gid;
    break;
  }
#endif
  return GroupID(name, groupFile);
}

std::optional<std::string> HomeDir(uid_t uid, const std::string& passwdFile) {
  std::optional<std::string> found;
  ForEachEntry(passwdFile, 6, [&](const std::vector<std::string_view>& fields) {
    // A uid that does not parse compares as nullopt and never matches. A matching line with an
    // empty home is skipped in favour of a later one.
    if (ParseID<uid_t>(fields[2]) != uid || fields[5].empty()) return false;
    found = std::string(fields[5]);
    return true;
  });
  return found;
}

std::optional<std::string> UserName(uid_t uid, const std::string& passwdFile) {
  std::optional<std::string> found;
  ForEachEntry(passwdFile, 3, [&](const std::vector<std::string_view>& fields) {
    if (ParseID<uid_t>(fields[2]) != uid || fields[0].empty()) return false;
    found = std::string(fields[0]);
    return true;
  });
  return found;
}

bool InGroup(std::string_view user, std::string_view group, const std::string& groupFile,
             const std::string& passwdFile) {
  // The group must exist with a numeric gid, or no user counts as a member.
  const auto gid = GroupID(group, groupFile);
  if (!gid) return false;
  bool member = false;
  // Only the first line with this group's name is checked for members, since the callback returns
  // true on it.
  ForEachEntry(groupFile, 4, [&](const std::vector<std::string_view>& fields) {
    if (fields[0] != group) return false;
    std::string_view list = fields[3];
    // For list "a,bob,c" and user "bob", "a" is checked, then "bob", and the loop stops.
    while (!member && !list.empty()) {
      const auto comma = list.find(',');
      member = list.substr(0, comma) == user;
      list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    }
    return true;
  });
  if (member) return true;
  // The primary group of the password file counts as well; the group line need not list it.
  ForEachEntry(passwdFile, 4, [&](const std::vector<std::string_view>& fields) {
    if (fields[0] != user) return false;
    // The first passwd line for the user decides, and a gid field that does not parse never equals
    // gid.
    member = ParseID<gid_t>(fields[3]) == gid;
    return true;
  });
  return member;
}

}  // namespace vesk::system

/*
 * Resolves a "user[:group]" spec against the passwd and group files of a container root, reached
 * through rootfs::Join. Entries turns each file into colon-split fields. LookupUser first matches
 * the user by name, then reads the spec as a uid. It then replaces the primary group when a group
 * is given. Last, it collects supplementary groups from the group lines that list the user's name.
 */
#include "resources/user_lookup.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

#include "rootfs/join.h"
#include "util/files.h"

namespace vesk::resources {
namespace {

std::optional<int> Number(std::string_view text) {
  int n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Rejects empty text, partial parses such as "12a", and negatives, which from_chars accepts with
  // a leading '-'.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || n < 0) {
    return std::nullopt;
  }
  return n;
}

// Always yields at least one element: "a::b" gives "a", "", "b", and "" gives a single empty
// field.
std::vector<std::string_view> Split(std::string_view line, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = line.find(sep);
    out.push_back(line.substr(0, at));
    if (at == std::string_view::npos) return out;
    line.remove_prefix(at + 1);
  }
}

// The lines of a file of the root, each split at ':'; none when it is missing or no regular
// file (a device or FIFO of the image is never read).
std::vector<std::vector<std::string>> Entries(const std::string& rootfs, const char* rel) {
  std::vector<std::vector<std::string>> out;
  auto path = rootfs::Join(rootfs, rel);
  struct stat st {};
  if (!path || stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return out;
  auto text = files::Read(*path);
  if (!text) return out;
  // Blank lines are skipped, and so is the empty last piece a trailing newline produces.
  for (const auto line : Split(*text, '\n')) {
    if (line.empty() || line.starts_with('#')) continue;
    std::vector<std::string> fields;
    for (const auto f : Split(line, ':'))
      fields.emplace_back(f);
    out.push_back(std::move(fields));
  }
  return out;
}

}  // namespace

Result<ProcessUser> LookupUser(const std::string& rootfs, const std::string& spec) {
  const auto colon = spec.find(':');
  const std::string user = spec.substr(0, colon);
  const std::optional<std::string> group =
      colon == std::string::npos ? std::nullopt : std::optional(spec.substr(colon + 1));
  // ":g" and "name:" are rejected, while a bare "name" simply has no group.
  if (user.empty() || (group && group->empty())) return Fail(Errorf("invalid user {}", spec));

  ProcessUser out;
  std::string name;
  const auto passwd = Entries(rootfs, "/etc/passwd");
  // Only lines with numeric uid and gid fields match, so a malformed line with the right name is
  // passed over. The name is tried before the numeric reading, so an account named "1000" is found
  // by name.
  const auto byName = std::find_if(passwd.begin(), passwd.end(), [&](const auto& f) {
    return f.size() >= 4 && f[0] == user && Number(f[2]) && Number(f[3]);
  });
  if (byName != passwd.end()) {
    name = (*byName)[0];
    out.UID = *Number((*byName)[2]);
    out.GID = *Number((*byName)[3]);
    if (byName->size() >= 6) out.Home = (*byName)[5];
  } else if (const auto uid = Number(user)) {
    out.UID = *uid;
    const auto byUID = std::find_if(passwd.begin(), passwd.end(), [&](const auto& f) {
      return f.size() >= 4 && Number(f[2]) == uid && Number(f[3]);
    });
    if (byUID != passwd.end()) {
      name = (*byUID)[0];
      out.GID = *Number((*byUID)[3]);
      if (byUID->size() >= 6) out.Home = (*byUID)[5];
    }
  } else {
    return Fail(Errorf("user {} is not in the image's /etc/passwd", user));
  }

  const auto groups = Entries(rootfs, "/etc/group");
  if (group) {
    // An explicit group replaces the primary GID from passwd. As with users, the name lookup comes
    // before the numeric reading.
    const auto byGroup = std::find_if(groups.begin(), groups.end(), [&](const auto& f) {
      return f.size() >= 3 && f[0] == *group && Number(f[2]);
    });
    if (byGroup != groups.end()) {
      out.GID = *Number((*byGroup)[2]);
    } else if (const auto gid = Number(*group)) {
      out.GID = *gid;
    } else {
      return Fail(Errorf("group {} is not in the image's /etc/group", *group));
    }
  }
  // The groups that list the user by name, as a login would give them.
  if (!name.empty()) {
    for (const auto& f : groups) {
      if (f.size() < 4 || !Number(f[2])) continue;
      const auto members = Split(f[3], ',');
      if (std::find(members.begin(), members.end(), name) == members.end()) continue;
      const int gid = *Number(f[2]);
      // Compared with the final primary GID, so that GID and any repeats are left out. Groups thus
      // holds each supplementary gid once, in file order.
      if (gid != out.GID &&
          std::find(out.Groups.begin(), out.Groups.end(), gid) == out.Groups.end())
        out.Groups.push_back(gid);
    }
  }
  return out;
}

}  // namespace vesk::resources

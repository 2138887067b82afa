#include "container/mount_table.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <sstream>
#include <string_view>

#include "util/files.h"

namespace vesk::container {
namespace {

// Octal escapes of mountinfo fields (\040 for a space) turned back into bytes.
std::string Unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      int v = 0;
      const auto [end, ec] = std::from_chars(field.data() + i + 1, field.data() + i + 4, v, 8);
      if (ec == std::errc{} && end == field.data() + i + 4) {
        out += static_cast<char>(v);
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// Whether text occurs in line as a whole path or the start of one: the next character must not
// continue a file name, so the root of container 1700000000-1 is not found in the line of
// container 1700000000-12.
bool MentionsPath(std::string_view line, std::string_view text) {
  for (auto at = line.find(text); at != std::string_view::npos; at = line.find(text, at + 1)) {
    const std::size_t next = at + text.size();
    if (next == line.size()) return true;
    const char c = line[next];
    const bool continues =
        std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.';
    if (!continues) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> MountPointsMentioning(const std::string& text) {
  auto table = files::Read("/proc/self/mountinfo");
  if (!table) return {};
  return MountPointsIn(*table, text);
}

std::vector<std::string> MountPointsIn(const std::string& table, const std::string& text) {
  std::vector<std::string> points;
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);) {
    // "ID PARENT DEV ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER": what the mount
    // table shows is source, point, type and both option lists; ROOT is not shown there.
    // Fields are separated by single spaces; the kernel escapes space, tab, line feed and
    // backslash in names, but not other white space, which a name may hold.
    std::vector<std::string> f;
    for (std::size_t at = 0; at <= line.size();) {
      const std::size_t space = std::min(line.find(' ', at), line.size());
      if (space > at) f.push_back(Unescape(std::string_view(line).substr(at, space - at)));
      at = space + 1;
    }
    if (f.size() < 7) continue;
    const auto dash = std::find(f.begin() + 6, f.end(), "-");
    if (dash == f.end()) continue;
    std::string shown = f[4] + " " + f[5];
    for (auto it = dash + 1; it != f.end(); ++it)
      shown += " " + *it;
    if (MentionsPath(shown, text)) points.push_back(f[4]);
  }
  std::sort(points.rbegin(), points.rend());
  return points;
}

void DetachAll(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) return;
  for (const auto& point : MountPointsMentioning(path))
    umount2(point.c_str(), MNT_DETACH);
  umount2(path.c_str(), MNT_DETACH);
}

}  // namespace vesk::container

/*
 * Cleans paths lexically, without touching the file system; Abs and Join both end in Clean, and
 * Abs reads the current directory only for relative input.
 */
#include "util/path.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace vesk::path {

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    const std::size_t j = std::min(p.find('/', i), p.size());
    const std::string_view elem = p.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

Result<std::string> Abs(std::string_view p) {
  if (!p.empty() && p.front() == '/') return Clean(p);
  char buf[PATH_MAX];
  // A current directory longer than PATH_MAX fails here with getcwd's errno.
  if (getcwd(buf, sizeof buf) == nullptr) return Fail(SysError("getwd", "", errno));
  return Join(buf, p);
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  std::string s(a);
  s += '/';
  s.append(b);
  return Clean(s);
}

}  // namespace vesk::path

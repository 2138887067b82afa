/*
 * Plain string functions over Windows path text, with no shared state. VolumeName finds a drive or
 * share prefix. Clean keeps that prefix, rebuilds the rest from its non-empty parts and resolves
 * "." and "..". Join and Dir both finish through Clean, so their results are cleaned too.
 */
#include "desktop/winpath.h"

#include <vector>

namespace vesk::desktop::winpath {
namespace {

bool IsSep(char c) {
  return c == '\\' || c == '/';
}

bool IsLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::string_view VolumeName(std::string_view p) {
  // A drive needs no separator after the colon, so "C:foo" also yields "C:".
  if (p.size() >= 2 && p[1] == ':' && IsLetter(p[0])) return p.substr(0, 2);
  // \\host\share: two separators, a host, a separator, a share.
  if (p.size() >= 5 && IsSep(p[0]) && IsSep(p[1]) && !IsSep(p[2]) && p[2] != '.') {
    std::size_t i = 3;
    while (i < p.size() && !IsSep(p[i]))
      ++i;
    // The share part must be non-empty. For "\\h\s\x", i stops at 3 and j stops at 5, giving
    // "\\h\s"; "\\host\" gives no volume.
    if (i + 1 < p.size() && !IsSep(p[i + 1])) {
      std::size_t j = i + 1;
      while (j < p.size() && !IsSep(p[j]))
        ++j;
      return p.substr(0, j);
    }
  }
  return {};
}

std::string Clean(std::string_view p) {
  const std::string_view vol = VolumeName(p);
  // The volume's separators become backslashes too, so "//h/s" is written as "\\h\s".
  std::string out(vol);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  std::string_view rest = p.substr(vol.size());
  // On a rooted path a ".." that finds nothing to remove is dropped; on a relative path it is
  // kept.
  const bool rooted = !rest.empty() && IsSep(rest[0]);
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && IsSep(rest[i]))
      ++i;
    std::size_t j = i;
    while (j < rest.size() && !IsSep(rest[j]))
      ++j;
    const std::string_view part = rest.substr(i, j - i);
    i = j;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the previous name unless that is itself "..". "a\..\..\b" becomes "..\b",
      // while "\..\b" becomes "\b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  const std::size_t start = out.size();
  if (rooted) out += '\\';
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '\\';
    out.append(parts[k]);
  }
  // Nothing after the volume yields ".": Clean("") is "." and Clean("C:") is "C:.".
  if (out.size() == start) out += '.';
  return out;
}

std::string Join(std::string_view a, std::string_view b) {
  // Two empty parts give an empty string, not ".".
  if (a.empty()) return b.empty() ? std::string() : Clean(b);
  if (b.empty()) return Clean(a);
  std::string joined(a);
  joined += '\\';
  joined += b;
  return Clean(joined);
}

std::string Dir(std::string_view p) {
  const std::string_view vol = VolumeName(p);
  std::size_t i = p.size();
  // The scan never enters the volume. For "C:\a\b", i stops at 5, the text "\a\" cleans to "\a",
  // and the result is "C:\a".
  while (i > vol.size() && !IsSep(p[i - 1]))
    --i;
  std::string dir = Clean(p.substr(vol.size(), i - vol.size()));
  if (dir == "." && vol.size() > 2) return std::string(vol);
  return std::string(vol) + dir;
}

bool IsPathName(std::string_view name) {
  // A colon counts, so "C:x" is taken as a path name.
  return name.find_first_of("\\/:") != std::string_view::npos;
}

}  // namespace vesk::desktop::winpath

/*
 * Checks archive entry names and link targets purely as strings: names are turned to slashes and
 * cleaned, then the Go-style Rel from the destination to the result must not begin with "..".
 * Nothing on disk is consulted, so each answer holds only for the text given.
 */
#include "api/safepath.h"

#include <algorithm>
#include <vector>

#include "util/path.h"
#include "util/quote.h"

namespace vesk::api {
namespace {

std::string Slashed(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Only a whole leading ".." element counts; a name like "..a" stays inside.
bool Climbs(std::string_view rel) {
  return rel == ".." || rel.starts_with("../");
}

// Splits on "/" and drops empty and "." elements, so "/a//./b" gives {"a","b"}.
std::vector<std::string_view> Parts(std::string_view p) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    const std::size_t j = std::min(p.find('/', i), p.size());
    if (j > i && p.substr(i, j - i) != ".") parts.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// Go's filepath.Rel: target as seen from base, both cleaned first.
std::string Rel(std::string_view base, std::string_view target) {
  const std::string b = path::Clean(base);
  const std::string t = path::Clean(target);
  if (b.starts_with('/') != t.starts_with('/')) return "..";  // not comparable: treat as outside
  const auto bp = Parts(b);
  const auto tp = Parts(t);
  std::size_t n = 0;
  while (n < bp.size() && n < tp.size() && bp[n] == tp[n])
    ++n;
  std::string out;
  // Example: Rel("/img/a/b", "/img/c") shares one element, adds ".." for a and for b, then "c",
  // giving "../../c"; identical paths give ".".
  for (std::size_t k = n; k < bp.size(); ++k)
    out += out.empty() ? ".." : "/..";
  for (std::size_t k = n; k < tp.size(); ++k) {
    if (!out.empty()) out += '/';
    out.append(tp[k]);
  }
  return out.empty() ? "." : out;
}

Error Escapes(std::string_view name) {
  return Errorf("archive path {} escapes the image", Quote(name));
}

}  // namespace

Result<std::string> archiveRelPath(std::string_view name) {
  const std::string slashed = Slashed(name);
  // Backslashes are already slashes here, so "\etc" is refused as absolute.
  if (slashed.empty() || slashed.front() == '/') return Fail(Escapes(name));
  std::string clean = path::Clean(slashed);
  // Cleaning resolves inner "..", so "a/../../b" becomes "../b" and is refused while "a/../b" is
  // kept as "b".
  if (Climbs(clean)) return Fail(Escapes(name));
  return clean;
}

Result<std::string> safeArchivePath(std::string_view destination, std::string_view name) {
  auto rel = archiveRelPath(name);
  if (!rel) return Fail(rel.error());
  // A name that cleans to "." is the destination itself.
  if (*rel == ".") return std::string(destination);
  std::string joined = path::Join(destination, *rel);
  if (Climbs(Rel(destination, joined))) return Fail(Escapes(name));
  return joined;
}

Status safeLink(std::string_view destination, std::string_view linkPath,
                std::string_view linkTarget) {
  const std::string target = Slashed(linkTarget);
  const Error outside = Errorf("symlink {} points outside the image", Quote(linkTarget));
  if (target.starts_with("/")) return Fail(outside);
  // The link's own directory, where a relative target starts from.
  const std::string dir = path::Clean(std::string(linkPath) + "/..");
  const std::string resolved = path::Join(dir, path::Clean(target));
  if (Climbs(Rel(destination, resolved))) return Fail(outside);
  return {};
}

std::string relativeTo(std::string_view destination, std::string_view path) {
  return Rel(destination, path);
}

}  // namespace vesk::api

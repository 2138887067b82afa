/*
 * Maps a container path to a host path under a root, following symbolic links itself, one
 * component at a time. Pending components wait in a queue. Each one is appended to resolved and
 * lstat'ed. A link is replaced by its target's components, pushed to the front of the queue. An
 * absolute target restarts from the root, and ".." never climbs above it. A final prefix check
 * rejects any result outside the root.
 */
#include "rootfs/join.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <vector>

#include "util/path.h"
#include "util/quote.h"

namespace vesk::rootfs {
namespace {

void PushComponents(std::deque<std::string>& queue, std::string_view p) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  // The <= also takes the text after the last '/'. Empty components from "//" or a trailing '/'
  // are dropped, so "a//b/" gives "a" and "b".
  while (i <= p.size()) {
    const std::size_t j = std::min(p.find('/', i), p.size());
    if (j > i) parts.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  // The parts go in at the front, so a link's target is walked before the rest of the original
  // path.
  queue.insert(queue.begin(), parts.begin(), parts.end());
}

std::string Under(const std::string& root, const std::vector<std::string>& parts) {
  std::string out = root;
  for (const auto& p : parts) {
    // Avoids a doubled slash when the root is "/".
    if (out.back() != '/') out += '/';
    out += p;
  }
  return out;
}

}  // namespace

Result<std::string> Join(std::string_view root, std::string_view containerPath) {
  if (root.empty()) return Fail(Error("empty rootfs"));
  std::string p(containerPath);
  std::replace(p.begin(), p.end(), '\\', '/');
  if (!p.empty() && p.front() == '/') p.erase(0, 1);
  // Cleaned as an absolute path and then stripped of its leading '/', so rel is relative to the
  // root.
  std::string rel = path::Clean("/" + p).substr(1);

  auto abs_root = path::Abs(root);
  if (!abs_root) return Fail(abs_root.error());
  const std::string& base = *abs_root;

  std::deque<std::string> queue;
  PushComponents(queue, rel);
  std::vector<std::string> resolved;
  int links = 0;
  while (!queue.empty()) {
    std::string elem = std::move(queue.front());
    queue.pop_front();
    if (elem == ".") continue;
    if (elem == "..") {
      // ".." at the root stays at the root, as it does inside the container.
      if (!resolved.empty()) resolved.pop_back();
      continue;
    }
    resolved.push_back(std::move(elem));
    const std::string candidate = Under(base, resolved);
    struct stat st {};
    if (lstat(candidate.c_str(), &st) != 0) {
      // What does not exist yet cannot be a link; the caller is about to create it.
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return Fail(SysError("lstat", candidate, errno));
    }
    if (!S_ISLNK(st.st_mode)) continue;
    if (++links > kMaxSymlinks) {
      return Fail(Errorf("path {}: too many levels of symbolic links", Quote(containerPath)));
    }
    // st_size is normally the target's length. When it is 0, up to 4096 bytes are allowed, and the
    // one extra byte leaves room beyond the reported length.
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    const ssize_t n = readlink(candidate.c_str(), target.data(), target.size());
    if (n < 0) return Fail(SysError("readlink", candidate, errno));
    target.resize(static_cast<std::size_t>(n));
    resolved.pop_back();
    // The link itself is dropped, so a relative target continues from the link's directory and an
    // absolute one from the root.
    if (!target.empty() && target.front() == '/') resolved.clear();
    PushComponents(queue, target);
  }

  const std::string joined = Under(base, resolved);
  // With root "/r", both "/r" and "/r/x" pass but "/rx" does not.
  if (joined != base && !joined.starts_with(base == "/" ? base : base + "/")) {
    return Fail(Errorf("path {} escapes rootfs", Quote(containerPath)));
  }
  return joined;
}

}  // namespace vesk::rootfs

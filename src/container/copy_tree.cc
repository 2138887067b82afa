/*
 * Scans a project tree into entries and writes or reads them as a manifest. ScanTree opens the top
 * without following a link, and WalkDir descends by descriptor, putting each directory before its
 * sorted contents and skipping anything that is not a directory, link or regular file. SameEntry
 * decides whether a stored entry still matches a fresh one. EncodeManifest and DecodeManifest turn
 * a manifest into NUL-ended fields and back, and DecodeManifest accepts only text that ends
 * exactly after its "end" record.
 */
#include "container/copy_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "util/dir.h"
#include "util/fd.h"

namespace vesk::container {
namespace {

constexpr std::string_view kMagic = "vesk-copy-manifest 1";

std::int64_t Nanos(const struct timespec& t) {
  // Whole nanoseconds since the epoch: a time of 2 s and 500 ns gives 2000000500.
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

TreeEntry FromStat(std::string rel, const struct stat& st) {
  TreeEntry e;
  e.path = std::move(rel);
  // Only the permission bits are kept; the setuid, setgid and sticky bits are masked off.
  e.perm = st.st_mode & 0777;
  e.size = static_cast<std::uint64_t>(st.st_size);
  e.ino = static_cast<std::uint64_t>(st.st_ino);
  e.mtime_ns = Nanos(st.st_mtim);
  e.ctime_ns = Nanos(st.st_ctim);
  return e;
}

// The contents of the directory open at dir (rel inside the tree). Entries are looked at
// relative to their directory's descriptor, and directories are entered without following a
// link, so a directory swapped for a link during the scan is not walked through.
Status WalkDir(const std::string& source, int dir, const std::string& rel,
               std::vector<TreeEntry>& out) {
  const std::string shown = rel.empty() ? source : source + "/" + rel;
  auto listed = files::ListDirAt(dir, shown);
  if (!listed) return Fail(listed.error());
  std::vector<std::string> names;
  names.reserve(listed->size());
  for (auto& e : *listed)
    names.push_back(std::move(e.name));
  // Sorting makes the order independent of how the directory lists itself, so two scans of an
  // unchanged tree give equal lists, which the entry-by-entry comparison against a manifest relies
  // on.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string child = rel.empty() ? n : rel + "/" + n;
    struct stat st {};
    if (fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(SysError("lstat", source + "/" + child, errno));
    }
    if (S_ISDIR(st.st_mode)) {
      out.push_back(FromStat(child, st));
      out.back().kind = TreeEntry::Kind::kDir;
      Fd sub(openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub.valid()) return Fail(SysError("open", source + "/" + child, errno));
      if (auto walked = WalkDir(source, sub.get(), child, out); !walked) return walked;
    } else if (S_ISLNK(st.st_mode)) {
      // The buffer holds the size fstatat reported plus one byte; readlinkat writes no terminating
      // NUL, so the string is cut back to the count it returns.
      std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
      const ssize_t len = readlinkat(dir, n.c_str(), target.data(), target.size());
      if (len < 0) return Fail(SysError("readlink", source + "/" + child, errno));
      target.resize(static_cast<std::size_t>(len));
      out.push_back(FromStat(std::move(child), st));
      out.back().kind = TreeEntry::Kind::kLink;
      out.back().link = std::move(target);
    } else if (S_ISREG(st.st_mode)) {
      out.push_back(FromStat(std::move(child), st));
      out.back().kind = TreeEntry::Kind::kFile;
    }
  }
  return {};
}

// Records end with NUL, which no path or link text holds: "<fields>\0<path>\0<link>\0".
void Put(std::string& out, std::string_view s) {
  out.append(s);
  out.push_back('\0');
}

std::optional<std::string_view> Take(std::string_view& in) {
  const auto end = in.find('\0');
  if (end == std::string_view::npos) return std::nullopt;
  const auto field = in.substr(0, end);
  in.remove_prefix(end + 1);
  return field;
}

// Parses one decimal number after any leading spaces and consumes it. For "  644 12" it reads 644
// and leaves " 12" for the next call.
template <typename T>
bool Number(std::string_view& fields, T& v) {
  while (!fields.empty() && fields.front() == ' ')
    fields.remove_prefix(1);
  const auto [end, ec] = std::from_chars(fields.data(), fields.data() + fields.size(), v);
  if (ec != std::errc{}) return false;
  fields.remove_prefix(static_cast<std::size_t>(end - fields.data()));
  return true;
}

}  // namespace

Result<std::vector<TreeEntry>> ScanTree(const std::string& source) {
  std::vector<TreeEntry> out;
  Fd top(open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top.valid()) return Fail(SysError("open", source, errno));
  struct stat st {};
  if (fstat(top.get(), &st) != 0) return Fail(SysError("lstat", source, errno));
  out.push_back(FromStat("", st));
  out.back().kind = TreeEntry::Kind::kDir;
  if (auto walked = WalkDir(source, top.get(), "", out); !walked) return Fail(walked.error());
  return out;
}

bool SameEntry(const TreeEntry& was, const TreeEntry& now) {
  // A change of type or permission bits always makes the copy stale, whatever the kind.
  if (was.kind != now.kind || was.perm != now.perm) return false;
  switch (now.kind) {
    case TreeEntry::Kind::kDir:
      return true;  // its contents are entries of their own
    case TreeEntry::Kind::kLink:
      return was.link == now.link;
    case TreeEntry::Kind::kFile:
      // A stored ctime of -1 marks an entry scanned too close to a change, so it never matches and
      // is copied again; otherwise size, inode, mtime and ctime must all agree.
      return was.ctime_ns >= 0 && was.size == now.size && was.ino == now.ino &&
             was.mtime_ns == now.mtime_ns && was.ctime_ns == now.ctime_ns;
  }
  return false;
}

std::string EncodeManifest(const Manifest& m) {
  std::string out;
  Put(out, kMagic);
  Put(out, m.header);
  // The count comes before the entries so that DecodeManifest knows how many three-field records
  // to read.
  Put(out, std::to_string(m.entries.size()));
  for (const auto& e : m.entries) {
    // The kind is written as its letter ('d', 'f' or 'l') followed by the numbers in decimal,
    // separated by spaces; the path and the link text follow as fields of their own.
    Put(out, fmt::format("{} {} {} {} {} {}", static_cast<char>(e.kind), e.perm, e.size, e.ino,
                         e.mtime_ns, e.ctime_ns));
    Put(out, e.path);
    Put(out, e.link);
  }
  // The closing "end" record lets a file that was cut short be told from a whole one.
  Put(out, "end");
  return out;
}

std::optional<Manifest> DecodeManifest(std::string_view in) {
  Manifest m;
  auto magic = Take(in);
  if (!magic || *magic != kMagic) return std::nullopt;
  auto header = Take(in);
  auto count_text = Take(in);
  if (!header || !count_text) return std::nullopt;
  m.header = std::string(*header);
  std::size_t count = 0;
  std::string_view c = *count_text;
  // A count above the bytes left cannot be met, since every entry needs several bytes; rejecting
  // it also stops a damaged number from sizing the reserve below.
  if (!Number(c, count) || !c.empty() || count > in.size()) return std::nullopt;
  m.entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto fields = Take(in);
    auto path = Take(in);
    auto link = Take(in);
    // The fields need at least the kind letter and something after it.
    if (!fields || !path || !link || fields->size() < 2) return std::nullopt;
    TreeEntry e;
    const char kind = fields->front();
    if (kind != 'd' && kind != 'f' && kind != 'l') return std::nullopt;
    // The letter is checked before the cast, so only the three defined kinds reach the enum.
    e.kind = static_cast<TreeEntry::Kind>(kind);
    std::string_view f = fields->substr(1);
    if (!Number(f, e.perm) || !Number(f, e.size) || !Number(f, e.ino) || !Number(f, e.mtime_ns) ||
        !Number(f, e.ctime_ns) || !f.empty()) {
      return std::nullopt;
    }
    e.path = std::string(*path);
    e.link = std::string(*link);
    m.entries.push_back(std::move(e));
  }
  auto end = Take(in);
  // Bytes after "end" also reject the text.
  if (!end || *end != "end" || !in.empty()) return std::nullopt;
  return m;
}

}  // namespace vesk::container

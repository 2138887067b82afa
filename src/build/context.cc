/*
 * Streams a directory to a sink as a ustar tar archive. WriteContext builds a TarWriter and a
 * Walker. The Walker visits entries in sorted name order, drops what the ignore rules exclude, and
 * has the TarWriter emit a header and then the data for each entry. The TarWriter gathers bytes in
 * one buffer and hands them to the sink once 256 KiB have built up. End appends the two zero
 * blocks that close the archive and flushes whatever is left. A name or link target longer than
 * 100 bytes gets a pax extended header written before its own header.
 */
#include "build/context.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "util/fd.h"
#include "util/files.h"
#include "util/io.h"

namespace vesk::build {
namespace {

// Tar works in 512-byte blocks: every header is one block, and data is padded to a whole block.
constexpr std::size_t kBlock = 512;
// The sink sees data in pieces of at least this size, except for the final flush.
constexpr std::size_t kFlushAt = 256 * 1024;

// The field is filled with width-1 zero-padded octal digits, and its last byte stays NUL from the
// zeroed header; mode 0644 in an 8-byte field becomes "0000644" followed by the NUL.
void Octal(char* field, std::size_t width, std::uint64_t value) {
  const std::string text = fmt::format("{:0{}o}", value, width - 1);
  std::memcpy(field, text.data(), std::min(text.size(), width - 1));
}

class TarWriter {
 public:
  explicit TarWriter(const Sink& sink) : sink_(sink) {}

  // The ustar header still gets the name and link cut to 100 bytes; a reader that knows pax takes
  // the full values from the preceding "x" entry instead.
  Status Entry(const std::string& name, char type, mode_t mode, std::uint64_t size, time_t mtime,
               const std::string& link) {
    if (name.size() > 100 || link.size() > 100) {
      std::string records = Record("path", name);
      if (!link.empty()) records += Record("linkpath", link);
      Header("PaxHeader", 'x', 0644, records.size(), mtime, "");
      Append(records);
      Pad(records.size());
    }
    Header(name.substr(0, 100), type, mode, size, mtime, link.substr(0, 100));
    return Flush(false);
  }
  void Append(std::string_view data) { buf_.append(data); }
  // Size 700 leaves 188 bytes in its last block, so 324 zeros are added; size 1024 adds none.
  void Pad(std::uint64_t size) { buf_.append((kBlock - size % kBlock) % kBlock, '\0'); }
  // Unless all is set, nothing goes out below kFlushAt. The buffer is cleared even when the sink
  // fails.
  Status Flush(bool all) {
    if (buf_.size() < kFlushAt && !all) return {};
    if (buf_.empty()) return {};
    Status st = sink_(buf_);
    buf_.clear();
    return st;
  }
  // Two zero blocks mark the end of the archive.
  Status End() {
    buf_.append(2 * kBlock, '\0');
    return Flush(true);
  }

 private:
  // Worked example for key "path" and value "abc": body is 10 (the space, "=" and newline add 3).
  // len tries 11, and 2 digits plus 10 gives 12, so len becomes 12. Then 2 plus 10 gives 12 and
  // the loop stops, producing "12 path=abc\n", which is 12 bytes.
  static std::string Record(std::string_view key, std::string_view value) {
    // The length counts its own digits.
    const std::size_t body = key.size() + value.size() + 3;
    std::size_t len = body + 1;
    while (std::to_string(len).size() + body != len)
      ++len;
    return fmt::format("{} {}={}\n", len, key, value);
  }

  // Uid and gid are always written as 0. A negative mtime is clamped to 0.
  void Header(const std::string& name, char type, mode_t mode, std::uint64_t size, time_t mtime,
              const std::string& link) {
    char h[kBlock] = {};
    std::memcpy(h, name.data(), name.size());
    Octal(h + 100, 8, mode & 07777);
    Octal(h + 108, 8, 0);
    Octal(h + 116, 8, 0);
    Octal(h + 124, 12, size);
    Octal(h + 136, 12, static_cast<std::uint64_t>(std::max<time_t>(mtime, 0)));
    h[156] = type;
    std::memcpy(h + 157, link.data(), link.size());
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    // The checksum is the byte sum of the block with its own field counted as eight spaces. It is
    // then written as six octal digits and a NUL, and the space left at offset 155 ends the field.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (char c : h)
      sum += static_cast<unsigned char>(c);
    const std::string check = fmt::format("{:06o}", sum);
    std::memcpy(h + 148, check.data(), 6);
    h[154] = '\0';
    buf_.append(h, kBlock);
  }

  // This is a reference, so the Sink must outlive the writer.
  const Sink& sink_;
  std::string buf_;
};

class Walker {
 public:
  Walker(const std::string& root, const IgnoreRules& rules, TarWriter& tar)
      : root_(root), rules_(rules), tar_(tar) {}

  // The listing is read in full and closed before recursing, so only one directory stream is open
  // at a time. Sorting makes the same tree give the same stream.
  Status Dir(const std::string& rel) {
    const std::string dir = rel.empty() ? root_ : root_ + "/" + rel;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return Fail(SysError("open", dir, errno));
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      if (auto st = One(rel.empty() ? n : rel + "/" + n); !st) return st;
    }
    return {};
  }

 private:
  // lstat is used so links are archived as links, never followed. An excluded directory is still
  // walked when the rules have exceptions, since an exception may bring back something inside it;
  // its own entry is left out.
  Status One(const std::string& rel) {
    const std::string full = root_ + "/" + rel;
    struct stat st {};
    if (lstat(full.c_str(), &st) != 0) return Fail(SysError("lstat", full, errno));
    const bool excluded = rules_.Excluded(rel);
    if (S_ISDIR(st.st_mode)) {
      if (excluded && !rules_.HasExceptions()) return {};
      if (!excluded) {
        if (auto ok = tar_.Entry(rel + "/", '5', st.st_mode, 0, st.st_mtime, ""); !ok) return ok;
      }
      return Dir(rel);
    }
    if (excluded) return {};
    if (S_ISLNK(st.st_mode)) {
      std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
      const ssize_t n = readlink(full.c_str(), target.data(), target.size());
      if (n < 0) return Fail(SysError("readlink", full, errno));
      target.resize(static_cast<std::size_t>(n));
      return tar_.Entry(rel, '2', st.st_mode, 0, st.st_mtime, target);
    }
    if (!S_ISREG(st.st_mode)) return {};  // sockets, devices and pipes are no context
    Fd fd(open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) return Fail(SysError("open", full, errno));
    // The size is fixed in the header before the data is read. A file that grows sends only the
    // first size bytes, and one that shrinks fails the stream.
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (auto ok = tar_.Entry(rel, '0', st.st_mode, size, st.st_mtime, ""); !ok) return ok;
    std::uint64_t left = size;
    char buf[64 * 1024];
    while (left > 0) {
      const ssize_t n = io::Read(fd.get(), buf, std::min<std::uint64_t>(sizeof buf, left));
      if (n < 0) return Fail(SysError("read", full, errno));
      if (n == 0) return Fail(Errorf("read {}: the file shrank while it was sent", full));
      tar_.Append({buf, static_cast<std::size_t>(n)});
      left -= static_cast<std::uint64_t>(n);
      if (auto ok = tar_.Flush(false); !ok) return ok;
    }
    tar_.Pad(size);
    return tar_.Flush(false);
  }

  const std::string& root_;
  const IgnoreRules& rules_;
  TarWriter& tar_;
};

}  // namespace

// The closing blocks are written only after the whole walk has succeeded.
Status WriteContext(const std::string& dir, const IgnoreRules& rules, const Sink& sink) {
  TarWriter tar(sink);
  Walker walker(dir, rules, tar);
  if (auto st = walker.Dir(""); !st) return st;
  return tar.End();
}

Status WriteContext(const std::string& dir, const Sink& sink) {
  // When .dockerignore cannot be read, the rules are parsed from empty text.
  auto text = files::Read(dir + "/.dockerignore");
  const IgnoreRules rules = IgnoreRules::Parse(text ? *text : "");
  return WriteContext(dir, rules, sink);
}

}  // namespace vesk::build

/*
 * Writes deterministic tar streams. Header writes a ustar block, preceded by a PAX 'x' header when
 * a name, link target, id, size or mtime does not fit the fixed fields. Data or CopyFrom must then
 * supply exactly the declared size, padded to 512 bytes. All output goes through Put, which
 * hashes, counts and buffers it up to 256 KiB before Flush writes to the descriptor. Close adds
 * the closing zero blocks.
 */
#include "api/tarwriter.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "util/io.h"

namespace vesk::api {
namespace {

constexpr std::size_t kBlock = 512;
constexpr std::size_t kFlushAt = 256 * 1024;

// Octal into a field of width bytes, NUL-terminated; false when the value does not fit.
bool Octal(char* field, std::size_t width, std::uint64_t value) {
  // Pads with zeros to width - 1 digits, so more digits than that means the value does not fit. An
  // 8-byte field holds at most 07777777.
  std::string digits = fmt::format("{:0{}o}", value, width - 1);
  if (digits.size() > width - 1) return false;
  std::memcpy(field, digits.data(), digits.size());
  field[width - 1] = '\0';
  return true;
}

// "<length> key=value\n", the length counting the whole record with its own digits.
std::string Record(std::string_view key, std::string_view value) {
  const std::size_t body = key.size() + value.size() + 3;  // " ", "=", "\n"
  std::size_t len = body + 1;
  // Finds a length that counts its own digits: a 98-byte body tries 99, which gives 100, then 101,
  // which holds.
  while (std::to_string(len).size() + body != len)
    len = std::to_string(len).size() + body;
  return fmt::format("{} {}={}\n", len, key, value);
}

struct Block {
  char b[kBlock] = {};
  char* name() { return b; }
  char* mode() { return b + 100; }
  char* uid() { return b + 108; }
  char* gid() { return b + 116; }
  char* size() { return b + 124; }
  char* mtime() { return b + 136; }
  char* chksum() { return b + 148; }
  char& type() { return b[156]; }
  char* linkname() { return b + 157; }
  char* magic() { return b + 257; }
  char* prefix() { return b + 345; }

  // The checksum is summed with its own field set to eight spaces, then stored as six octal
  // digits, a NUL and a space.
  void Seal() {
    std::memcpy(magic(),
                "ustar\0"
                "00",
                8);
    std::memset(chksum(), ' ', 8);
    unsigned sum = 0;
    for (char c : b)
      sum += static_cast<unsigned char>(c);
    fmt::format_to_n(chksum(), 8, "{:06o}", sum);
    chksum()[6] = '\0';
    chksum()[7] = ' ';
  }
};

// Splits a name over ustar's prefix and name fields when it can.
bool FitName(Block& h, const std::string& name) {
  if (name.size() <= 100) {
    std::memcpy(h.name(), name.data(), name.size());
    return true;
  }
  // The split is at a "/" with at most 155 bytes before it and at most 100 after.
  for (std::size_t i = std::min<std::size_t>(name.size() - 1, 155); i > 0; --i) {
    if (name[i] != '/' || name.size() - i - 1 > 100 || name.size() - i - 1 == 0) continue;
    std::memcpy(h.prefix(), name.data(), i);
    std::memcpy(h.name(), name.data() + i + 1, name.size() - i - 1);
    return true;
  }
  return false;
}

}  // namespace

TarWriter::TarWriter(int fd, std::string shown) : fd_(fd), shown_(std::move(shown)) {}

Status TarWriter::Header(const TarEntry& e) {
  if (data_left_ != 0) return Fail(Errorf("write {}: an entry's data is short", shown_));
  Block h;
  std::string pax;
  // Any byte of 0x80 or above in the name or link target sends both to PAX records.
  const bool ascii_only = [&] {
    for (char c : e.name + e.linkname)
      if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
  }();
  if (!ascii_only || !FitName(h, e.name)) {
    pax += Record("path", e.name);
    // The ustar name field still gets the first 99 bytes, and the "path" record overrides it.
    const std::string cut = e.name.substr(0, 99);
    std::memcpy(h.name(), cut.data(), cut.size());
  }
  if (e.linkname.size() > 100 || !ascii_only) {
    pax += Record("linkpath", e.linkname);
  } else {
    std::memcpy(h.linkname(), e.linkname.data(), e.linkname.size());
  }
  if (!Octal(h.mode(), 8, e.mode & 07777)) return Fail(Errorf("tar: mode of {}", e.name));
  // Ids above 07777777 go to a PAX record, and 0 is written in the ustar field.
  if (!Octal(h.uid(), 8, e.uid)) {
    pax += Record("uid", std::to_string(e.uid));
    Octal(h.uid(), 8, 0);
  }
  if (!Octal(h.gid(), 8, e.gid)) {
    pax += Record("gid", std::to_string(e.gid));
    Octal(h.gid(), 8, 0);
  }
  // Only regular files carry data, so other types declare size 0 whatever entry.size holds.
  const std::int64_t size = e.type == '0' ? e.size : 0;
  // Sizes above 077777777777, which is 8 GiB minus 1, go to a PAX "size" record.
  if (!Octal(h.size(), 12, static_cast<std::uint64_t>(size))) {
    pax += Record("size", std::to_string(size));
    Octal(h.size(), 12, 0);
  }
  const std::uint64_t mtime = e.mtime < 0 ? 0 : static_cast<std::uint64_t>(e.mtime);
  if (!Octal(h.mtime(), 12, mtime)) {
    pax += Record("mtime", std::to_string(mtime));
    Octal(h.mtime(), 12, 0);
  }
  h.type() = e.type;
  h.Seal();
  // The extended header, named from the entry and padded to a block, goes before the ustar header
  // it applies to.
  if (!pax.empty()) {
    Block x;
    const std::string xname = "PaxHeaders/" + e.name.substr(0, 80);
    std::memcpy(x.name(), xname.data(), std::min<std::size_t>(xname.size(), 99));
    Octal(x.mode(), 8, 0644);
    Octal(x.uid(), 8, 0);
    Octal(x.gid(), 8, 0);
    Octal(x.size(), 12, pax.size());
    Octal(x.mtime(), 12, 0);
    x.type() = 'x';
    x.Seal();
    if (auto st = Put(std::string_view(x.b, kBlock)); !st) return st;
    if (auto st = Put(pax); !st) return st;
    if (auto st = Pad(); !st) return st;
  }
  if (auto st = Put(std::string_view(h.b, kBlock)); !st) return st;
  // From here Data must supply exactly size bytes before the next Header is accepted.
  data_left_ = size;
  return {};
}

Status TarWriter::Data(std::string_view bytes) {
  if (static_cast<std::int64_t>(bytes.size()) > data_left_) {
    return Fail(Errorf("write {}: an entry's data is longer than its header says", shown_));
  }
  if (auto st = Put(bytes); !st) return st;
  data_left_ -= static_cast<std::int64_t>(bytes.size());
  // The last byte of an entry's data triggers the padding, so the next header starts on a block
  // boundary.
  if (data_left_ == 0) return Pad();
  return {};
}

Status TarWriter::CopyFrom(int fd, std::int64_t size, std::string_view source) {
  std::vector<char> chunk(128 * 1024);
  // Reads at most the bytes still owed, 128 KiB at a time.
  while (size > 0) {
    const ssize_t n = io::Read(fd, chunk.data(),
                               static_cast<std::size_t>(std::min<std::int64_t>(
                                   size, static_cast<std::int64_t>(chunk.size()))));
    if (n < 0) return Fail(SysError("read", source, errno));
    // A file that shrank while it was read would make a broken archive: refuse it.
    if (n == 0) return Fail(Errorf("read {}: the file changed while it was read", source));
    if (auto st = Data(std::string_view(chunk.data(), static_cast<std::size_t>(n))); !st) {
      return st;
    }
    size -= n;
  }
  return {};
}

Status TarWriter::File(TarEntry entry, std::string_view content) {
  entry.type = '0';
  entry.size = static_cast<std::int64_t>(content.size());
  if (auto st = Header(entry); !st) return st;
  if (content.empty()) return {};
  return Data(content);
}

Status TarWriter::Close() {
  // The two 512-byte zero blocks count in the digest and the size like everything else.
  const std::string zeros(2 * kBlock, '\0');
  if (auto st = Put(zeros); !st) return st;
  return Flush();
}

std::string TarWriter::Digest() {
  return "sha256:" + sum_.HexDigest();
}

Status TarWriter::Put(std::string_view bytes) {
  sum_.Update(bytes);
  written_ += static_cast<std::int64_t>(bytes.size());
  buf_.append(bytes);
  // Bytes are hashed and counted when buffered, so Digest and Size include what has not yet been
  // written.
  if (buf_.size() >= kFlushAt) return Flush();
  return {};
}

Status TarWriter::Pad() {
  // A 512-byte header with 700 bytes of data leaves 188 bytes past a block boundary, so 324 zeros
  // follow.
  const std::size_t rest = static_cast<std::size_t>(written_ % static_cast<std::int64_t>(kBlock));
  if (rest == 0) return {};
  return Put(std::string(kBlock - rest, '\0'));
}

Status TarWriter::Flush() {
  if (buf_.empty()) return {};
  if (const int err = io::WriteAll(fd_, buf_); err != 0)
    return Fail(SysError("write", shown_, err));
  buf_.clear();
  return {};
}

}  // namespace vesk::api

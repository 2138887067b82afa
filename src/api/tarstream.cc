/*
 * Passes a layer's bytes into libarchive's tar parser through ReadCallback, after a raw-format
 * reader has decompressed them when the layer is gzip or zstd. Each chunk stays visible while the
 * parser holds it. Carry then keeps up to 1 MiB of the bytes before it in a ring, so Next can read
 * back the header blocks just parsed. Next takes the entry's raw type flag from them, and
 * CheckExtensions uses them to look for NULs in extended-header names. Open must succeed first,
 * and a layer read error is kept in error_ in preference to libarchive's text.
 */
#include "api/tarstream.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "util/quote.h"

namespace vesk::api {
namespace {

constexpr std::size_t kReadBuffer = 256 * 1024;
constexpr la_int64_t kBlock = 512;
constexpr la_int64_t kTypeFlagOffset = 156;
// Extended headers larger than this (minus one read) cannot be checked and fail the layer.
constexpr std::size_t kWindow = 1024 * 1024;

// A tar number field: octal text, or base-256 when the top bit of the first byte is set.
la_int64_t Numeric(std::string_view f) {
  la_int64_t v = 0;
  // In base-256 the remaining bytes are big-endian, and -1 means the value would overflow int64.
  if (!f.empty() && (static_cast<unsigned char>(f[0]) & 0x80) != 0) {
    for (std::size_t i = 1; i < f.size(); ++i) {
      if (v > (INT64_MAX >> 8)) return -1;
      v = (v << 8) | static_cast<unsigned char>(f[i]);
    }
    return v;
  }
  for (char c : f) {
    // Spaces and NULs before the digits are skipped, and the first one after a nonzero value ends
    // it, so " 0000644 \0" gives 420.
    if (c == ' ' || c == '\0') {
      if (v != 0) break;
      continue;
    }
    if (c < '0' || c > '7' || v > (INT64_MAX >> 3)) return -1;
    v = v * 8 + (c - '0');
  }
  return v;
}

Error CutName(std::string_view name) {
  return Errorf("archive path {} holds a NUL byte", Quote(name));
}

// The records "<length> <key>=<value>\n" of a PAX extended header.
Status CheckPax(std::string_view data) {
  while (!data.empty()) {
    const auto sp = data.find(' ');
    // A malformed record ends the check without error and is left for libarchive to judge.
    if (sp == std::string_view::npos) return {};
    std::size_t len = 0;
    for (char c : data.substr(0, sp)) {
      if (c < '0' || c > '9' || len > data.size()) return {};
      len = len * 10 + static_cast<std::size_t>(c - '0');
    }
    // The length counts its own digits, the space and the newline: "12 path=a/b\n" has len 12 and
    // record "path=a/b".
    if (len <= sp + 1 || len > data.size()) return {};
    const std::string_view record = data.substr(sp + 1, len - sp - 2);
    const auto eq = record.find('=');
    if (eq != std::string_view::npos) {
      const std::string_view key = record.substr(0, eq);
      const std::string_view value = record.substr(eq + 1);
      // These keys carry path names, and a NUL inside would make libarchive report a shorter name.
      if ((key == "path" || key == "linkpath" || key == "GNU.sparse.name") &&
          value.find('\0') != std::string_view::npos) {
        return Fail(CutName(value));
      }
    }
    data.remove_prefix(len);
  }
  return {};
}

}  // namespace

TarStream::TarStream(LayerStream& layer) : layer_(layer), buf_(kReadBuffer), ring_(kWindow) {}

TarStream::~TarStream() {
  if (tar_ != nullptr) archive_read_free(tar_);
  if (inflate_ != nullptr) archive_read_free(inflate_);
}

Error TarStream::LastError() const {
  return ErrorOf(tar_);
}

Error TarStream::ErrorOf(archive* a) const {
  if (error_) return *error_;
  const char* text = a != nullptr ? archive_error_string(a) : nullptr;
  return Error(text != nullptr ? text : "archive read failed");
}

Status TarStream::Open() {
  if (layer_.compression() != Compression::kNone) {
    inflate_ = archive_read_new();
    if (inflate_ == nullptr) return Fail(Error("archive: out of memory"));
    archive_read_support_format_raw(inflate_);
    if (layer_.compression() == Compression::kGzip) {
      archive_read_support_filter_gzip(inflate_);
    } else {
      archive_read_support_filter_zstd(inflate_);
    }
    // Feeds the decompressor from the layer through buf_. A layer read failure is kept in error_,
    // so ErrorOf reports it instead of the EIO text.
    const auto read = [](archive* a, void* self, const void** out) -> la_ssize_t {
      auto* me = static_cast<TarStream*>(self);
      auto n = me->layer_.Read(me->buf_);
      if (!n) {
        me->error_ = n.error();
        archive_set_error(a, EIO, "%s", n.error().message().c_str());
        return -1;
      }
      *out = me->buf_.data();
      return static_cast<la_ssize_t>(*n);
    };
    if (archive_read_open(inflate_, this, nullptr, read, nullptr) != ARCHIVE_OK) {
      return Fail(ErrorOf(inflate_));
    }
    archive_entry* raw = nullptr;
    // The raw format yields a single entry, the whole decompressed stream, whose data Produce then
    // reads block by block.
    if (archive_read_next_header(inflate_, &raw) != ARCHIVE_OK) {
      return Fail(ErrorOf(inflate_));
    }
    // Raw reading accepts anything; a layer that is not compressed as announced is an error.
    if (archive_filter_count(inflate_) < 2) {
      return Fail(Errorf("layer is not {} compressed",
                         layer_.compression() == Compression::kGzip ? "gzip" : "zstd"));
    }
  }
  tar_ = archive_read_new();
  if (tar_ == nullptr) return Fail(Error("archive: out of memory"));
  archive_read_support_format_tar(tar_);
  if (archive_read_open(tar_, this, nullptr, ReadCallback, nullptr) != ARCHIVE_OK) {
    return Fail(LastError());
  }
  return {};
}

Result<std::pair<const char*, std::size_t>> TarStream::Produce() {
  // An uncompressed layer hands over buf_ as read. A zero count is taken by libarchive as the end
  // of input.
  if (inflate_ == nullptr) {
    auto n = layer_.Read(buf_);
    if (!n) return Fail(n.error());
    return std::pair<const char*, std::size_t>{buf_.data(), *n};
  }
  const void* block = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  const int r = archive_read_data_block(inflate_, &block, &size, &offset);
  // The decompressor's end becomes a zero-length chunk, which ends the tar parser's input.
  if (r == ARCHIVE_EOF) return std::pair<const char*, std::size_t>{nullptr, 0};
  if (r < ARCHIVE_WARN) {
    return Fail(ErrorOf(inflate_));
  }
  return std::pair<const char*, std::size_t>{static_cast<const char*>(block), size};
}

void TarStream::Carry() {
  const char* data = chunk_;
  std::size_t size = chunk_size_;
  // Only the last kWindow bytes can stay, so a larger chunk is cut to its tail.
  if (size > kWindow) {
    data += size - kWindow;
    size = kWindow;
  }
  // The ring slot of a stream offset is the offset modulo the ring's size.
  std::size_t at = static_cast<std::size_t>(chunk_start_ + static_cast<la_int64_t>(chunk_size_) -
                                            static_cast<la_int64_t>(size)) %
                   kWindow;
  // With kWindow 1 MiB, a 300 KiB tail starting at slot 900 KiB writes 124 KiB up to the ring's
  // end and 176 KiB from slot 0.
  while (size > 0) {
    const std::size_t n = std::min(size, kWindow - at);
    std::memcpy(ring_.data() + at, data, n);
    data += n;
    size -= n;
    at = (at + n) % kWindow;
  }
  // ring_len_ counts the valid bytes just before chunk_start_, up to kWindow.
  ring_len_ = std::min(kWindow, ring_len_ + chunk_size_);
  chunk_start_ += static_cast<la_int64_t>(chunk_size_);
  chunk_ = nullptr;
  chunk_size_ = 0;
}

bool TarStream::Copy(la_int64_t from, std::size_t n, std::string& out) const {
  const la_int64_t first = chunk_start_ - static_cast<la_int64_t>(ring_len_);
  const la_int64_t end = chunk_start_ + static_cast<la_int64_t>(chunk_size_);
  // The bytes in view run from the oldest byte in the ring to the end of the current chunk. A
  // range outside that gives false.
  if (from < first || from + static_cast<la_int64_t>(n) > end) return false;
  out.resize(n);
  for (std::size_t i = 0; i < n;) {
    const la_int64_t o = from + static_cast<la_int64_t>(i);
    // From chunk_start_ on, the rest lies contiguous in the current chunk, so one copy finishes.
    if (o >= chunk_start_) {
      const std::size_t k = n - i;
      std::memcpy(out.data() + i, chunk_ + (o - chunk_start_), k);
      break;
    }
    const std::size_t slot = static_cast<std::size_t>(o) % kWindow;
    const std::size_t k =
        std::min({n - i, kWindow - slot, static_cast<std::size_t>(chunk_start_ - o)});
    std::memcpy(out.data() + i, ring_.data() + slot, k);
    i += k;
  }
  return true;
}

Status TarStream::CheckExtensions(la_int64_t first, la_int64_t final) const {
  std::string block, data;
  // Steps from header to header, skipping each one's data rounded up to 512 bytes, until reaching
  // the entry's own header at final.
  for (la_int64_t h = first; h < final;) {
    if (!Copy(h, static_cast<std::size_t>(kBlock), block)) {
      return Fail(Error("archive entry headers too large"));
    }
    const char type = block[static_cast<std::size_t>(kTypeFlagOffset)];
    // The size field, 12 bytes at offset 124, says how far this record's data reaches.
    const la_int64_t size = Numeric(std::string_view(block).substr(124, 12));
    if (size < 0) return {};  // libarchive has judged the header; nothing to add
    // 'x' marks a PAX extended header, and 'L' and 'K' mark GNU long names and long link names.
    // Other types carry nothing to check here.
    if (type == 'x' || type == 'L' || type == 'K') {
      if (!Copy(h + kBlock, static_cast<std::size_t>(size), data)) {
        return Fail(Error("archive entry headers too large"));
      }
      if (type == 'x') {
        if (auto st = CheckPax(data); !st) return st;
      } else {
        // Trailing NUL padding is dropped first, and an all-NUL name becomes empty. A NUL still
        // inside marks a name that would be cut short.
        const std::string_view name(data.data(), data.find_last_not_of('\0') + 1);
        if (name.find('\0') != std::string_view::npos) return Fail(CutName(name));
      }
    }
    // A 700-byte record moves h on by 512 + 1024 bytes.
    h += kBlock + (size + kBlock - 1) / kBlock * kBlock;
  }
  return {};
}

la_ssize_t TarStream::ReadCallback(archive* a, void* self, const void** out) {
  auto* me = static_cast<TarStream*>(self);
  // Before producing: the new chunk may reuse the old one's buffer.
  me->Carry();
  auto chunk = me->Produce();
  if (!chunk) {
    // An error the decompressor's callback already stored is kept. Otherwise this one is recorded
    // for ErrorOf.
    if (!me->error_) me->error_ = chunk.error();
    archive_set_error(a, EIO, "%s", chunk.error().message().c_str());
    return -1;
  }
  me->chunk_ = chunk->first;
  me->chunk_size_ = chunk->second;
  *out = chunk->first;
  return static_cast<la_ssize_t>(chunk->second);
}

Result<archive_entry*> TarStream::Next() {
  archive_entry* e = nullptr;
  const int r = archive_read_next_header(tar_, &e);
  if (r == ARCHIVE_EOF) return nullptr;
  // A warning (a name libarchive could not convert to the locale, say) still gives an entry.
  if (r < ARCHIVE_WARN) return Fail(LastError());
  // The parser has just consumed the entry's own header block and nothing of its data, so that
  // block ends where the consumed bytes end.
  type_flag_.reset();
  const la_int64_t final = archive_filter_bytes(tar_, 0) - kBlock;
  // When that block has left the window, TypeFlag reports nothing for this entry.
  if (std::string block; Copy(final, static_cast<std::size_t>(kBlock), block)) {
    type_flag_ = block[static_cast<std::size_t>(kTypeFlagOffset)];
  }
  // The header position is where this entry's run of headers began, extended headers included, so
  // the whole run up to final is checked.
  if (auto st = CheckExtensions(archive_read_header_position(tar_), final); !st) {
    return Fail(st.error());
  }
  return e;
}

int TarStream::DataBlock(const void** block, std::size_t* size, la_int64_t* offset) {
  return archive_read_data_block(tar_, block, size, offset);
}

}  // namespace vesk::api

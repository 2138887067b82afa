#include "api/tarstream.h"

#include <algorithm>
#include <cerrno>

namespace vesk::api {
namespace {

constexpr std::size_t kReadBuffer = 256 * 1024;
constexpr la_int64_t kBlock = 512;
constexpr la_int64_t kTypeFlagOffset = 156;

}  // namespace

TarStream::TarStream(LayerStream& layer) : layer_(layer), buf_(kReadBuffer) {}

TarStream::~TarStream() {
  if (tar_ != nullptr) archive_read_free(tar_);
  if (inflate_ != nullptr) archive_read_free(inflate_);
}

Error TarStream::LastError() const {
  if (error_) return *error_;
  archive* a = tar_;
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
      if (error_) return Fail(*error_);
      return Fail(Error(archive_error_string(inflate_)));
    }
    archive_entry* raw = nullptr;
    if (archive_read_next_header(inflate_, &raw) != ARCHIVE_OK) {
      if (error_) return Fail(*error_);
      return Fail(Error(archive_error_string(inflate_)));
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
  if (inflate_ == nullptr) {
    auto n = layer_.Read(buf_);
    if (!n) return Fail(n.error());
    return std::pair<const char*, std::size_t>{buf_.data(), *n};
  }
  const void* block = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  const int r = archive_read_data_block(inflate_, &block, &size, &offset);
  if (r == ARCHIVE_EOF) return std::pair<const char*, std::size_t>{nullptr, 0};
  if (r < ARCHIVE_WARN) {
    if (error_) return Fail(*error_);
    return Fail(Error(archive_error_string(inflate_)));
  }
  return std::pair<const char*, std::size_t>{static_cast<const char*>(block), size};
}

void TarStream::Carry() {
  const std::size_t block = static_cast<std::size_t>(kBlock);
  const std::size_t carried = std::min(chunk_size_, block);
  if (carried > 0) before_.append(chunk_ + chunk_size_ - carried, carried);
  if (before_.size() > block) before_.erase(0, before_.size() - block);
  chunk_start_ += static_cast<la_int64_t>(chunk_size_);
  chunk_ = nullptr;
  chunk_size_ = 0;
}

la_ssize_t TarStream::ReadCallback(archive* a, void* self, const void** out) {
  auto* me = static_cast<TarStream*>(self);
  // Before producing: the new chunk may reuse the old one's buffer.
  me->Carry();
  auto chunk = me->Produce();
  if (!chunk) {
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
  const la_int64_t flag = archive_filter_bytes(tar_, 0) - kBlock + kTypeFlagOffset;
  const la_int64_t first = chunk_start_ - static_cast<la_int64_t>(before_.size());
  if (flag >= chunk_start_ && flag < chunk_start_ + static_cast<la_int64_t>(chunk_size_)) {
    type_flag_ = chunk_[flag - chunk_start_];
  } else if (flag >= first && flag < chunk_start_) {
    type_flag_ = before_[static_cast<std::size_t>(flag - first)];
  }
  return e;
}

int TarStream::DataBlock(const void** block, std::size_t* size, la_int64_t* offset) {
  return archive_read_data_block(tar_, block, size, offset);
}

}  // namespace vesk::api

// Builds tar archives byte by byte for tests, so that crafted entries (escaping names, empty
// names, the old NUL type, whiteouts, links) can be written that no archiver would produce.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "api/layer.h"

namespace vesk::testing {

class TarBuilder {
 public:
  TarBuilder& File(std::string_view name, std::string_view data, int mode = 0644) {
    return Add(name, '0', data, "", mode);
  }
  TarBuilder& Dir(std::string_view name, int mode = 0755) { return Add(name, '5', "", "", mode); }
  TarBuilder& Symlink(std::string_view name, std::string_view target) {
    return Add(name, '2', "", target, 0777);
  }
  TarBuilder& Hardlink(std::string_view name, std::string_view source) {
    return Add(name, '1', "", source, 0644);
  }
  /// An entry with any type flag, the old NUL type included.
  TarBuilder& Add(std::string_view name, char type, std::string_view data,
                  std::string_view link = "", int mode = 0644) {
    if (name.size() > 100) {
      const std::string record = PaxRecord("path", name);
      Header("PaxHeaders/x", 'x', record.size(), "", 0644);
      Body(record);
      name = name.substr(0, 100);
    }
    Header(name, type, data.size(), link, mode);
    Body(data);
    return *this;
  }
  /// The owner written into the entries that follow.
  TarBuilder& Owner(int uid, int gid) {
    uid_ = uid;
    gid_ = gid;
    return *this;
  }
  /// An extension header ('x' PAX records, 'L' GNU long name, 'K' long link) for the next entry.
  TarBuilder& Extended(char type, std::string_view body) {
    Header("././@Extended", type, body.size(), "", 0644);
    Body(body);
    return *this;
  }
  static std::string PaxRecord(std::string_view key, std::string_view value) {
    const std::string body = " " + std::string(key) + "=" + std::string(value) + "\n";
    std::size_t len = body.size() + 1;
    while (std::to_string(len).size() + body.size() != len)
      ++len;
    return std::to_string(len) + body;
  }
  /// The archive with its two zero end blocks.
  std::string Build() const { return bytes_ + std::string(1024, '\0'); }
  /// The archive cut off in the middle of its last entry.
  std::string Truncated() const { return bytes_.substr(0, bytes_.size() - 512); }

 private:
  void Header(std::string_view name, char type, std::size_t size, std::string_view link, int mode) {
    char h[512] = {};
    std::memcpy(h, name.data(), std::min<std::size_t>(name.size(), 100));
    std::snprintf(h + 100, 8, "%07o", mode);
    std::snprintf(h + 108, 8, "%07o", uid_);
    std::snprintf(h + 116, 8, "%07o", gid_);
    std::snprintf(h + 124, 12, "%011zo", size);
    std::snprintf(h + 136, 12, "%011o", 0);
    std::memset(h + 148, ' ', 8);
    h[156] = type;
    std::memcpy(h + 157, link.data(), std::min<std::size_t>(link.size(), 100));
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    unsigned sum = 0;
    for (char c : h)
      sum += static_cast<unsigned char>(c);
    std::snprintf(h + 148, 8, "%06o", sum);
    bytes_.append(h, sizeof h);
  }

  void Body(std::string_view data) {
    bytes_.append(data);
    bytes_.append((512 - data.size() % 512) % 512, '\0');
  }

  std::string bytes_;
  int uid_ = 0;
  int gid_ = 0;
};

/// data compressed with "gzip" or "zstd".
inline std::string Compress(std::string_view data, std::string_view filter) {
  archive* a = archive_write_new();
  archive_write_set_format_raw(a);
  if (filter == "gzip") {
    archive_write_add_filter_gzip(a);
  } else {
    archive_write_add_filter_zstd(a);
  }
  std::string out(data.size() + 4096, '\0');
  std::size_t used = 0;
  archive_write_open_memory(a, out.data(), out.size(), &used);
  archive_entry* e = archive_entry_new();
  archive_entry_set_filetype(e, AE_IFREG);
  archive_write_header(a, e);
  archive_write_data(a, data.data(), data.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

/// A layer served from memory, in chunks of a given size.
class MemoryLayer final : public api::LayerStream {
 public:
  explicit MemoryLayer(std::string data, api::Compression c = api::Compression::kNone,
                       std::size_t chunk = 4096)
      : data_(std::move(data)), compression_(c), chunk_(chunk) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    const std::size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  api::Compression compression() const override { return compression_; }

 private:
  std::string data_;
  api::Compression compression_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

}  // namespace vesk::testing

// The tar reader of a layer: decompression as the layer's media type says, then libarchive's tar
// parser. The decompressed bytes pass through here on their way, so the raw type flag of each
// entry's own header is known too: libarchive folds unknown types and the "0" type with a
// trailing slash into other kinds, and the unpacker's rules need the flag as written.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/layer.h"
#include "util/error.h"

namespace vesk::api {

class TarStream {
 public:
  explicit TarStream(LayerStream& layer);
  ~TarStream();
  TarStream(const TarStream&) = delete;
  TarStream& operator=(const TarStream&) = delete;

  /// Opens the archive; must succeed before Next.
  Status Open();
  /// The next entry, or nullptr at the end of the archive.
  Result<archive_entry*> Next();
  /// The type flag byte of the current entry's header, when it could be seen.
  std::optional<char> TypeFlag() const { return type_flag_; }
  /// The current entry's data, block by block (libarchive's archive_read_data_block).
  int DataBlock(const void** block, std::size_t* size, la_int64_t* offset);
  /// The error behind a failed libarchive call: the layer stream's own when it failed.
  Error LastError() const;
  /// What went wrong in a: the layer's own read error first, else the library's text.
  Error ErrorOf(archive* a) const;

 private:
  static la_ssize_t ReadCallback(archive* a, void* self, const void** out);
  Result<std::pair<const char*, std::size_t>> Produce();
  void Carry();
  /// Bytes [from, from + n) of the decompressed stream, when still in view.
  bool Copy(la_int64_t from, std::size_t n, std::string& out) const;
  /// Refuses names that libarchive would cut short at a NUL byte: the "path" and "linkpath"
  /// records of extended headers and GNU long names between first and final.
  Status CheckExtensions(la_int64_t first, la_int64_t final) const;

  LayerStream& layer_;
  archive* tar_ = nullptr;
  archive* inflate_ = nullptr;  // raw-format reader doing the decompression, when compressed
  std::vector<char> buf_;
  std::optional<Error> error_;
  // The chunk last handed to the tar parser (still valid: the parser holds it until it asks for
  // the next) and a window of the bytes that came before it, so that an entry's headers can be
  // read back once libarchive has parsed them.
  const char* chunk_ = nullptr;
  std::size_t chunk_size_ = 0;
  la_int64_t chunk_start_ = 0;
  std::vector<char> ring_;
  std::size_t ring_len_ = 0;
  std::optional<char> type_flag_;
};

}  // namespace vesk::api

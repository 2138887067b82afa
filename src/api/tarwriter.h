// A tar writer for the archives the system makes itself: the layers of a pushed or saved image
// and the outer archive of `image save`. It writes POSIX ustar headers, with a PAX extended
// header only for what ustar cannot hold (long names and link targets, large sizes and ids),
// and no field that depends on the moment or the machine (no user or group names, no access
// times), so that one tree always gives the same bytes and so the same digest. Everything it
// writes passes through its SHA-256.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/sha256.h"

namespace vesk::api {

struct TarEntry {
  std::string name;  // relative, "/"-separated; a directory's ends with "/"
  char type = '0';   // '0' file, '1' hard link, '2' symbolic link, '5' directory
  std::uint32_t mode = 0644;
  std::uint64_t uid = 0;
  std::uint64_t gid = 0;
  std::int64_t mtime = 0;
  std::int64_t size = 0;  // of a file's data; 0 for the other types
  std::string linkname{};
};

class TarWriter {
 public:
  /// Writes at the descriptor's current offset; shown names the output in errors.
  TarWriter(int fd, std::string shown);
  TarWriter(const TarWriter&) = delete;
  TarWriter& operator=(const TarWriter&) = delete;

  /// The header of an entry; a file's size bytes follow with Data or CopyFrom.
  Status Header(const TarEntry& entry);
  Status Data(std::string_view bytes);
  /// size bytes read from fd at its current offset.
  Status CopyFrom(int fd, std::int64_t size, std::string_view source);
  /// A whole file entry from memory.
  Status File(TarEntry entry, std::string_view content);
  /// The two zero blocks of the end, and what was buffered.
  Status Close();

  /// After Close: "sha256:<hex>" of every byte written, and their count.
  std::string Digest();
  std::int64_t Size() const { return written_; }

 private:
  Status Put(std::string_view bytes);
  Status Pad();
  Status Flush();

  int fd_;
  std::string shown_;
  std::string buf_;
  Sha256 sum_;
  std::int64_t written_ = 0;
  std::int64_t data_left_ = 0;  // of the current file entry
};

}  // namespace vesk::api

// libarchive's functions that this program calls, forwarded to the library opened on first use
// (libraries.h).
#include <archive.h>
#include <archive_entry.h>

#include <cstdarg>
#include <cstdio>

#include "api/lazy.h"

namespace {
// The library identifier used by every forward below and by the lookup in archive_set_error.
constexpr auto kArchive = vesk::api::lazy::Library::kArchive;
}  // namespace

// Each line gives the library, return type, name, parameter list and the arguments passed on; the
// signature written here must match archive.h's declaration of that function, which is in scope.
VESK_LAZY_FORWARD(kArchive, archive*, archive_read_new, (void), ())
VESK_LAZY_FORWARD(kArchive, int, archive_read_free, (archive * a), (a))
VESK_LAZY_FORWARD(kArchive, int, archive_read_support_filter_gzip, (archive * a), (a))
VESK_LAZY_FORWARD(kArchive, int, archive_read_support_filter_zstd, (archive * a), (a))
VESK_LAZY_FORWARD(kArchive, int, archive_read_support_format_raw, (archive * a), (a))
VESK_LAZY_FORWARD(kArchive, int, archive_read_support_format_tar, (archive * a), (a))
VESK_LAZY_FORWARD(kArchive, int, archive_read_open,
                  (archive * a, void* data, archive_open_callback* open,
                   archive_read_callback* read, archive_close_callback* close),
                  (a, data, open, read, close))
VESK_LAZY_FORWARD(kArchive, int, archive_read_open_fd, (archive * a, int fd, size_t block),
                  (a, fd, block))
VESK_LAZY_FORWARD(kArchive, int, archive_read_next_header, (archive * a, archive_entry** entry),
                  (a, entry))
VESK_LAZY_FORWARD(kArchive, int, archive_read_data_block,
                  (archive * a, const void** buff, size_t* size, la_int64_t* offset),
                  (a, buff, size, offset))
VESK_LAZY_FORWARD(kArchive, int, archive_read_data_skip, (archive * a), (a))
VESK_LAZY_FORWARD(kArchive, la_int64_t, archive_read_header_position, (archive * a), (a))
VESK_LAZY_FORWARD(kArchive, int, archive_filter_count, (archive * a), (a))
VESK_LAZY_FORWARD(kArchive, la_int64_t, archive_filter_bytes, (archive * a, int n), (a, n))
VESK_LAZY_FORWARD(kArchive, const char*, archive_error_string, (archive * a), (a))
VESK_LAZY_FORWARD(kArchive, const char*, archive_entry_pathname, (archive_entry * e), (e))
VESK_LAZY_FORWARD(kArchive, const char*, archive_entry_symlink, (archive_entry * e), (e))
VESK_LAZY_FORWARD(kArchive, const char*, archive_entry_hardlink, (archive_entry * e), (e))
VESK_LAZY_FORWARD(kArchive, __LA_MODE_T, archive_entry_filetype, (archive_entry * e), (e))
VESK_LAZY_FORWARD(kArchive, __LA_MODE_T, archive_entry_perm, (archive_entry * e), (e))
VESK_LAZY_FORWARD(kArchive, la_int64_t, archive_entry_uid, (archive_entry * e), (e))
VESK_LAZY_FORWARD(kArchive, la_int64_t, archive_entry_gid, (archive_entry * e), (e))
VESK_LAZY_FORWARD(kArchive, la_int64_t, archive_entry_size, (archive_entry * e), (e))
VESK_LAZY_FORWARD(kArchive, int, archive_entry_size_is_set, (archive_entry * e), (e))
VESK_LAZY_FORWARD(kArchive, int, archive_entry_sparse_count, (archive_entry * e), (e))
VESK_LAZY_FORWARD(kArchive, time_t, archive_entry_mtime, (archive_entry * e), (e))
VESK_LAZY_FORWARD(kArchive, long, archive_entry_mtime_nsec, (archive_entry * e), (e))

// No form of it takes a va_list: the message is formatted here and passed whole.
extern "C" void(archive_set_error)(archive* a, int err, const char* fmt, ...) {
  // Looked up on the first call and kept in a function-local static, whose initialisation C++
  // makes thread-safe; its type comes from this very declaration.
  static const auto real =
      vesk::api::lazy::Resolve<decltype(&(archive_set_error))>(kArchive, "archive_set_error");
  // Longer messages are cut to 1023 characters by vsnprintf, which always ends the buffer with a
  // NUL.
  char message[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(message, sizeof message, fmt, ap);
  va_end(ap);
  // Passing the text through "%s" keeps any '%' inside the already formatted message from being
  // read as a conversion a second time.
  real(a, err, "%s", message);
}

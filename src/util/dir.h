// Directory listings: the one place a directory stream is opened, read and closed.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"

namespace vesk::files {

/// One name in a directory and the file type the directory records for it (a DT_* value;
/// DT_UNKNOWN when the file system does not say, so callers that care stat the entry).
struct DirEntry {
  std::string name;
  unsigned char type = 0;
};

/// The entries of the directory at path, "." and ".." left out, in the order the system gives.
/// Fails with "open <path>: <cause>" (the cause is ErrNotExist() for a missing directory) or
/// "readdirent <path>: <cause>".
Result<std::vector<DirEntry>> ListDir(const std::string& path);
/// The same for the directory open at dirfd, read from its start; dirfd stays open (its offset
/// moves with the listing). `shown` names the directory in errors.
Result<std::vector<DirEntry>> ListDirAt(int dirfd, const std::string& shown);
/// Only the names of ListDir's entries, sorted.
Result<std::vector<std::string>> SortedNames(const std::string& path);

/// The cause of an error about something that does not exist ("no such file or directory").
const Error& ErrNotExist();

}  // namespace vesk::files

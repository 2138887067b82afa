// Small file-system helpers shared by every state-file writer.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/error.h"

namespace vesk::files {

/// Makes a directory and its missing parents (mode 0755 unless given).
Status MkdirAll(const std::string& path, mode_t mode = 0755);
/// Makes a directory only its owner may enter (mode 0700, parents 0755), and sets that mode on
/// a directory already there, whatever it was; a link at path is refused, never followed.
Status MkdirPrivate(const std::string& path);
/// Reads a whole file.
Result<std::string> Read(const std::string& path);
/// Creates or truncates the file and writes data into it directly.
Status Write(const std::string& path, std::string_view data, mode_t mode = 0644);
/// Writes data to "<path>.tmp" and renames it over path, so readers never see half a file.
Status WriteAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);
/// Removes path and everything below it without following symbolic links or entering another
/// mounted file system; a missing path is no error.
Status RemoveAll(const std::string& path);
/// True when something (of any type) exists at path.
bool Exists(const std::string& path);

}  // namespace vesk::files

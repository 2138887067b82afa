/*
 * Finds the VeskFile in a project directory, reports a missing file or a directory in its place,
 * reads the file whole and passes its text and the directory to ParseString.
 */
#include <sys/stat.h>

#include <cerrno>

#include "util/files.h"
#include "util/path.h"
#include "veskfile/file.h"

namespace vesk::veskfile {

Result<File> Parse(const std::string& dir) {
  const std::string file = path::Join(dir, kFileName);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    // Saved at once, before any later call can overwrite errno.
    const int err = errno;
    if (err == ENOENT) return Fail(Errorf("no {} in {}", kFileName, dir));
    return Fail(SysError("stat", file, err));
  }
  if (S_ISDIR(st.st_mode)) return Fail(Errorf("{} is a directory", file));
  auto data = files::Read(file);
  if (!data) return Fail(Wrap(data.error(), fmt::format("read {}", kFileName)));
  return ParseString(dir, *data);
}

}  // namespace vesk::veskfile

/*
 * Prints the image table. Sorted store entries are filtered to real directories, and each one is
 * measured by walking its tree through directory descriptors. Sizes are shown in binary units, and
 * a missing store directory reads as no images rather than an error.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "api/image.h"
#include "image/image.h"
#include "util/dir.h"
#include "util/fd.h"
#include "util/tabwriter.h"

namespace vesk::image {
namespace {

// Bytes of everything below dirfd that is not a directory, links counted as themselves and
// never followed; what cannot be read is left out.
std::int64_t TreeSize(int dirfd) {
  auto entries = files::ListDirAt(dirfd, "");
  if (!entries) return 0;
  std::int64_t total = 0;
  for (const auto& e : *entries) {
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW sizes a link as itself, so a link into another tree adds only its own
    // length.
    if (fstatat(dirfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      total += st.st_size;
      continue;
    }
    // O_NOFOLLOW makes the open fail if the name is a link by now, so the walk never leaves the
    // tree.
    Fd sub(openat(dirfd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.valid()) total += TreeSize(sub.get());
  }
  return total;
}

}  // namespace

std::string formatBytes(std::int64_t n) {
  constexpr std::int64_t kUnit = 1024;
  if (n < kUnit) return fmt::format("{} B", n);
  std::int64_t div = kUnit;
  int exp = 0;
  // Each division by 1024 moves one unit up; e.g. 1572864 gives q=1536, then 1, so div is 1048576,
  // exp is 1 and the text is "1.5 MB".
  for (std::int64_t q = n / kUnit; q >= kUnit; q /= kUnit) {
    div *= kUnit;
    ++exp;
  }
  return fmt::format("{:.1f} {}B", static_cast<double>(n) / static_cast<double>(div),
                     "KMGTPE"[exp]);
}

Status List(Stream& out) {
  const std::string dir = api::kImagesDir;
  auto listed = files::SortedNames(dir);
  if (!listed) {
    if (listed.error().Is(files::ErrNotExist())) {
      out.Write("No images found.\n");
      return {};
    }
    return Fail(Wrap(listed.error(), "read images"));
  }
  const std::vector<std::string>& names = *listed;

  out.Write("\n");
  if (names.empty()) {
    out.Write("No images found.\n");
  } else {
    TabWriter tw;
    tw.Write("NAME\tSIZE\tPATH\n");
    for (const auto& name : names) {
      if (api::IsStoreEntry(name)) continue;  // a pull's or an import's work, not an image
      const std::string path = dir + "/" + name;
      struct stat st {};
      // lstat keeps a link in the store from being listed as an image.
      if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      Fd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      const std::int64_t size = fd.valid() ? TreeSize(fd.get()) : 0;
      tw.Write(fmt::format("{}\t{}\t{}\n", name, formatBytes(size), path));
    }
    out.Write(tw.Flush());
  }
  out.Write("\n");
  return {};
}

}  // namespace vesk::image

/*
 * Handles an image import request. The name must pass the project file's rule and the store's
 * check, and exactly one of a registry reference or an archive path must be given. An existing
 * image is refused unless replacing, in which case no container may use it. After making the data
 * directory and checking the free-space floor, it runs api::ImportImage under a spinner and hands
 * it the same usage check to repeat just before the new tree is swapped in.
 */
#include <regex>

#include "api/image.h"
#include "container/list.h"
#include "image/image.h"
#include "system/disk.h"
#include "ui/spinner.h"
#include "util/files.h"
#include "util/quote.h"

namespace vesk::image {
namespace {

constexpr const char* kDataDir = "/var/lib/vesk";

// The project file's rule for image names: an imported image is meant for USE_IMAGE.
bool ValidName(const std::string& name) {
  // Up to 128 characters, the first a letter or digit; e.g. ".hidden" fails.
  static const std::regex pattern("^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$");
  return std::regex_match(name, pattern);
}

}  // namespace

Status Import(Stream& out, const ImportRequest& req) {
  if (req.name.empty()) return Fail(Error("image name required"));
  if (!ValidName(req.name)) {
    return Fail(
        Errorf("image name {} is not allowed (letters, digits, '.', '_', '-')", Quote(req.name)));
  }
  if (auto ok = api::CheckStoreName(req.name); !ok) return ok;
  // Both empty or both set fail; e.g. a ref "alpine" together with a path "/tmp/a.tar" is refused.
  if (req.ref.empty() == req.path.empty()) {
    return Fail(Error("specify the image with -ref or -file, not both"));
  }
  // The containers of an image keep using its directory; a new one under them is refused as a
  // delete would be: before the download, and again at the swap for a container started meanwhile.
  const auto unused = [&]() -> Status {
    const auto users = container::ImageUsers(req.name);
    if (users.empty()) return {};
    return Fail(Errorf("image {} is used by [{}]", req.name, fmt::join(users, " ")));
  };
  // With replace, existence is not checked and only users block; without it, an existing image is
  // an error.
  if (req.replace) {
    if (auto free = unused(); !free) return free;
  } else if (api::ImageExists(req.name)) {
    return Fail(Errorf("image {} already exists", Quote(req.name)));
  }
  if (auto made = files::MkdirAll(kDataDir); !made) return made;
  // A failed space query lets the import go on; only a known shortfall below the floor stops it.
  if (auto free = system::GetFreeDiskSpace(kDataDir); free && *free < system::kImageMinFree) {
    return Fail(Errorf("not enough disk space on {}: need at least {}, {} free", kDataDir,
                       system::FormatSize(system::kImageMinFree), system::FormatSize(*free)));
  }
  if (auto imported = ui::WithSpinner(out, "Importing image " + req.name,
                                      [&] {
                                        return api::ImportImage({.name = req.name,
                                                                 .ref = req.ref,
                                                                 .path = req.path,
                                                                 .replace = req.replace,
                                                                 .rootfs = req.rootfs,
                                                                 .cmd = req.cmd,
                                                                 .peer = req.peer,
                                                                 .before_swap = unused});
                                      });
      !imported) {
    return imported;
  }
  out.Print("Image {} imported\n", req.name);
  return {};
}

}  // namespace vesk::image

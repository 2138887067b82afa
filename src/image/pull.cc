/*
 * Handles an image pull. After the name checks and a registry ping, an image already in the store
 * is reported and left alone. Otherwise the data directory is made, the free-space floor is
 * checked and api::PullImage runs under a spinner.
 */
#include <cerrno>

#include "api/image.h"
#include "image/image.h"
#include "system/disk.h"
#include "ui/spinner.h"
#include "util/files.h"

namespace vesk::image {
namespace {

constexpr const char* kDataDir = "/var/lib/vesk";

}  // namespace

Status Pull(Stream& out, const std::string& name) {
  if (name.empty()) return Fail(Error("image name required"));
  if (auto ok = api::CheckStoreName(name); !ok) return ok;
  // The registry is probed before the store is checked, so an unreachable registry fails even for
  // an image already present.
  if (auto ping = api::Ping(); !ping) return Fail(Wrap(ping.error(), "registry not available"));
  if (api::ImageExists(name)) {
    out.Print("Image {} already exists\n", name);
    return {};
  }
  if (auto made = files::MkdirAll(kDataDir); !made) return made;
  // A failed query says nothing about the space; the pull goes on.
  if (auto free = system::GetFreeDiskSpace(kDataDir); free && *free < system::kImageMinFree) {
    return Fail(Errorf("not enough disk space on {}: need at least {}, {} free", kDataDir,
                       system::FormatSize(system::kImageMinFree), system::FormatSize(*free)));
  }
  if (auto pulled =
          ui::WithSpinner(out, "Downloading image " + name, [&] { return api::PullImage(name); });
      !pulled) {
    return pulled;
  }
  out.Print("Image {} installed\n", name);
  return {};
}

}  // namespace vesk::image

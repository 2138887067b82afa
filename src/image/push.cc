/*
 * Handles pushing a local image to a registry and saving one to an archive. Both check the name
 * against the store, require the image to exist and apply the same free-disk floor as a pull
 * before running the api call under a spinner. Push also carries the api's result out of the
 * spinner's callback to report the blob counts and the digest.
 */
#include "api/push.h"

#include "api/image.h"
#include "image/image.h"
#include "system/disk.h"
#include "ui/spinner.h"

namespace vesk::image {
namespace {

constexpr const char* kDataDir = "/var/lib/vesk";

// The layer is written out whole beside the store before it goes: the same floor as a pull's.
Status EnoughSpace() {
  // A failed space query passes; only a known shortfall stops the request.
  if (auto free = system::GetFreeDiskSpace(kDataDir); free && *free < system::kImageMinFree) {
    return Fail(Errorf("not enough disk space on {}: need at least {}, {} free", kDataDir,
                       system::FormatSize(system::kImageMinFree), system::FormatSize(*free)));
  }
  return {};
}

}  // namespace

Status Push(Stream& out, const std::string& name, const std::string& ref) {
  if (name.empty()) return Fail(Error("image name required"));
  if (ref.empty()) return Fail(Error("registry reference required (-ref)"));
  if (auto ok = api::CheckStoreName(name); !ok) return ok;
  if (!api::ImageExists(name)) return Fail(Errorf("image {} not found", name));
  if (auto space = EnoughSpace(); !space) return space;
  // Filled inside the callback, so it is read only after the spinner returns success.
  api::PushResult pushed;
  if (auto done = ui::WithSpinner(out, "Pushing image " + name,
                                  [&]() -> Status {
                                    auto r = api::PushImage(name, ref);
                                    if (!r) return Fail(r.error());
                                    pushed = std::move(*r);
                                    return {};
                                  });
      !done) {
    return done;
  }
  out.Print("Image {} pushed to {} ({} of {} blobs uploaded)\nDigest: {}\n", name, pushed.reference,
            pushed.uploaded, pushed.blobs, pushed.digest);
  return {};
}

Status Save(Stream& out, const std::string& name, const std::string& path,
            const std::string& format, const system::Peer& peer) {
  if (name.empty()) return Fail(Error("image name required"));
  if (path.empty()) return Fail(Error("archive path required (-file)"));
  // An empty format means the docker-archive default; any name other than the two formats is
  // refused.
  const std::string f = format.empty() ? std::string(api::kDockerArchive) : format;
  if (f != api::kDockerArchive && f != api::kOciArchive) {
    return Fail(Errorf("unknown archive format {} (docker-archive or oci-archive)", f));
  }
  // Format errors come before the store checks, so a bad format is reported even for a missing
  // image.
  if (auto ok = api::CheckStoreName(name); !ok) return ok;
  if (!api::ImageExists(name)) return Fail(Errorf("image {} not found", name));
  if (auto space = EnoughSpace(); !space) return space;
  if (auto done = ui::WithSpinner(out, "Saving image " + name,
                                  [&] { return api::SaveImage(name, path, f, peer); });
      !done) {
    return done;
  }
  out.Print("Image {} saved to {} ({})\n", name, path, f);
  return {};
}

}  // namespace vesk::image

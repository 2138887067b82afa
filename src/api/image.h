// The image store under /var/lib/vesk/images (mode 0700: images keep their set-user-ID files):
// one directory per image (present only when complete), a ".tmp" staging directory and a ".lock"
// file while a pull runs. Pulls of one image exclude each other through the lock file; pulls of
// different images never meet. PullImage fetches from the registry into the staging directory and
// renames it into place; ImportImage (import.cc) takes the same lock, converts any source
// (source.h: a registry reference, or a docker-archive, OCI layout or oci-archive read in place
// through a tar index, archive.cc) layer by layer with the layer format's full rules
// (convertLayer: replacement, opaque directories, owners and all mode bits, links made relative by
// linkrewrite.h), writes a start script when the image has none (startscript.h), and with
// `replace` swaps the new tree in with one renameat2(RENAME_EXCHANGE), under ImageTreesLock, which
// a container root also takes while it mounts its image. The configuration an import converted
// is kept beside the store (configstore.h) for the way back out: push.h sends a store image to a
// registry or into an archive as one layer made from its tree (treelayer.h, tarwriter.h), read
// under ImageTreesLock, shared.
#pragma once

#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "system/peer.h"
#include "util/error.h"

namespace vesk::api {

inline constexpr const char* kImagesDir = "/var/lib/vesk/images";

inline constexpr std::string_view kStagingSuffix = ".tmp";
inline constexpr std::string_view kLockSuffix = ".lock";

/// The store name of an image: every ":" and "/" turned into "_".
std::string Sanitize(std::string_view name);
/// Whether an entry of the store is a staging directory or a lock file rather than an image
/// (an import's replaced tree waits at the staging name until it is removed).
bool IsStoreEntry(std::string_view entry);
/// Refuses a name whose store name is such an entry; every request naming an image checks it.
Status CheckStoreName(std::string_view name);
/// The store directory of an image, or an error when the name can name no directory ("." and
/// "..", text with a NUL byte, a name CheckStoreName refuses).
Result<std::string> StorePath(std::string_view name);
/// Whether the image is local: its store directory exists.
bool ImageExists(std::string_view name);

/// Fetches the image from the registry and unpacks it into the store. Silent.
Status PullImage(std::string_view name);
/// Guards the swap of an image tree against the containers built on it: a container root holds
/// it shared while it looks for its image and mounts it, an import holds it exclusively while it
/// makes sure no container uses the old tree and swaps the new one in. In this process only.
std::shared_mutex& ImageTreesLock();

/// What to import: from a registry reference or from an archive path (exactly one of them).
struct ImportRequest {
  std::string name;
  std::string ref;
  std::string path;
  bool replace = false;
  /// path is a plain root tarball rather than an image archive; cmd is its image's command.
  bool rootfs = false;
  std::vector<std::string> cmd{};
  /// path is opened as this user, so it reads only what he may read.
  system::Peer peer{};
  /// With replace: called under ImageTreesLock, held exclusively, right before the old tree is
  /// swapped out; its error stops the import and leaves the old tree in place.
  std::function<Status()> before_swap;
};

/// Converts a standard image into the store under name, in a staging directory published by
/// rename, under the same lock as a pull of that name. Silent.
Status ImportImage(const ImportRequest& req);

/// Whether the registry answers its probe.
Status Ping();

}  // namespace vesk::api

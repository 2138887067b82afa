// The image store under /var/lib/vesk/images: one directory per image (present only when
// complete), a ".tmp" staging directory and a ".lock" file while a pull runs. Pulls of one image
// exclude each other through the lock file; pulls of different images never meet. PullImage
// fetches from the registry into the staging directory and renames it into place; ImportImage
// (import.cc) takes the same lock, converts any source (source.h: a registry reference, or a
// docker-archive, OCI layout or oci-archive read in place through a tar index, archive.cc) layer
// by layer with the layer format's full rules (convertLayer: replacement, opaque directories,
// owners and all mode bits, links made relative by linkrewrite.h), writes a start script when the
// image has none (startscript.h), and with `replace` swaps the new tree in with one
// renameat2(RENAME_EXCHANGE).
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace vesk::api {

inline constexpr const char* kImagesDir = "/var/lib/vesk/images";

/// The store name of an image: every ":" and "/" turned into "_".
std::string Sanitize(std::string_view name);
/// The store directory of an image, or an error when the name can name no directory ("." and
/// "..", text with a NUL byte).
Result<std::string> StorePath(std::string_view name);
/// Whether the image is local: its store directory exists.
bool ImageExists(std::string_view name);

/// Fetches the image from the registry and unpacks it into the store. Silent.
Status PullImage(std::string_view name);
/// What to import: from a registry reference or from an archive path (exactly one of them).
struct ImportRequest {
  std::string name;
  std::string ref;
  std::string path;
  bool replace = false;
};

/// Converts a standard image into the store under name, in a staging directory published by
/// rename, under the same lock as a pull of that name. Silent.
Status ImportImage(const ImportRequest& req);

/// Whether the registry answers its probe.
Status Ping();

}  // namespace vesk::api

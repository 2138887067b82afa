// The image requests of the control server: IMAGE_PULL, IMAGE_IMPORT, IMAGE_PUSH, IMAGE_SAVE,
// IMAGE_LIST and IMAGE_DELETE.
// They work on the image store of package api (/var/lib/vesk/images) and write their progress and
// results into the request's stream. No lock is taken here; pulls exclude each other by their lock
// file, and an import that replaces an image checks its users again under api::ImageTreesLock at
// the swap. Names whose store name is a staging directory or a lock file are refused, and such
// entries are not listed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "system/peer.h"
#include "util/error.h"
#include "util/stream.h"

namespace vesk::image {

/// Pulls an image into the store with a spinner, after probing the registry.
Status Pull(Stream& out, const std::string& name);
/// IMAGE_IMPORT: where the image comes from, exactly one of ref and path.
struct ImportRequest {
  std::string name;
  std::string ref;   // a registry reference
  std::string path;  // an absolute archive path, read by the daemon
  bool replace = false;
  bool rootfs = false;             // path is a plain root tarball
  std::vector<std::string> cmd{};  // with rootfs: the image's command
  system::Peer peer{};             // path is read as this user
};

/// Converts a standard image from a registry or an archive into the store, with a spinner.
Status Import(Stream& out, const ImportRequest& req);
/// IMAGE_PUSH: sends a local image to a registry reference, with a spinner.
Status Push(Stream& out, const std::string& name, const std::string& ref);
/// IMAGE_SAVE: writes a local image to an archive (format "docker-archive", the default, or
/// "oci-archive") at an absolute path, created as the peer, with a spinner.
Status Save(Stream& out, const std::string& name, const std::string& path,
            const std::string& format, const system::Peer& peer = {});
/// Writes the table of local images.
Status List(Stream& out);
/// Removes a local image no container record names.
Status Delete(Stream& out, const std::string& name);

/// "512 B", "1.5 KB", "1.0 MB": binary units with one decimal.
std::string formatBytes(std::int64_t n);

}  // namespace vesk::image

// The way out of the store: `image push` to any registry, with the pull's TLS, CA and
// credentials (push rights asked for in the token's scope), and `image save` to an archive
// that the common tools load and `image import -file` reads back. Both send the image as
// export.h makes it: one deterministic layer, so that pushing an unchanged image again finds
// every blob in place and uploads nothing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "api/export.h"
#include "system/peer.h"
#include "util/error.h"

namespace vesk::api {

struct PushResult {
  std::string reference;  // as pushed, "host/repository:tag"
  std::string digest;     // of the manifest
  std::size_t uploaded = 0;
  std::size_t blobs = 0;
};

/// Pushes store image name under reference (read as `image import -ref` reads it). Silent.
Result<PushResult> PushImage(std::string_view name, const std::string& reference);
/// Pushes an exported image under reference.
Result<PushResult> PushExported(const ExportedImage& image, const std::string& reference);

inline constexpr std::string_view kDockerArchive = "docker-archive";
inline constexpr std::string_view kOciArchive = "oci-archive";

/// Writes store image name to path as format (kDockerArchive or kOciArchive), through a
/// ".tmp" sibling renamed into place. Silent.
Status SaveImage(std::string_view name, const std::string& path, std::string_view format,
                 const system::Peer& peer = {});

}  // namespace vesk::api

// The project copy kept between starts. A start with COPY no longer writes the project into the
// container's upper layer: the copy lives in a layer of its own under
// /var/lib/vesk/copies/<key>/<generation>/root (key: copy source, image and working directory),
// mounted read-only as the overlay's lower layer above the image. The container's writes land in
// its upper layer as before and are discarded with it, so they never reach the next start. Each
// start compares the project tree with the generation's manifest and copies only what changed;
// an unchanged tree costs one scan. A generation mounted by a running container is never changed:
// a start that finds the current one in use makes a new one, and generations no mount mentions
// are removed. The key's lock file serialises the starts of one key from their look at the cache
// to their overlay mount. A missing, damaged or half-written generation (no manifest: it is
// removed before a generation is changed and written back last) is copied again in full.
#pragma once

#include <optional>
#include <string>

#include "util/error.h"
#include "util/fd.h"

namespace vesk::container {

inline constexpr const char* kCopiesDir = "/var/lib/vesk/copies";

struct CopyLayer {
  std::string root;  // the layer, to stack above the image
  Fd lock;           // held until the layer is mounted
};

/// The layer holding source's tree at workdir for image (the image's directory), brought up to
/// date. None when the image already has something at workdir (a non-empty directory, a file,
/// the root itself) or source is a link: a copy into the container's root then keeps its meaning.
Result<std::optional<CopyLayer>> PrepareCopyLayer(const std::string& source,
                                                  const std::string& image,
                                                  const std::string& workdir);

}  // namespace vesk::container

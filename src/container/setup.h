// Building a container's private root before its process exists: the overlay on the image, the
// project copy, resolver and hosts binds, device nodes, /tmp, user lines, extra mounts and the
// environment file. abort undoes all of it. The roots directory (/var/lib/vesk/containers) is made
// 0700, since an upper directory holds whatever the container's root made, set-user-ID files
// included; the image is looked for and mounted under api::ImageTreesLock, held shared, so that
// an import replacing the image either swaps the tree before the mount or sees the mount. The
// project copy is a lower layer kept between starts (copy_layer.h) wherever the image leaves its
// working directory free; otherwise it is copied into the root.
#pragma once

#include <string>
#include <vector>

#include "container/container.h"
#include "util/error.h"

namespace vesk::container {

/// Builds the root of c at c.Rootfs; on failure nothing of the root is left.
Status setup(Container& c);
/// Lazily detaches the mounted root (and everything below it) and removes the root directory.
void abort(const Container& c);

/// "PATH=..." then one "name=value" per environment entry.
std::vector<std::string> buildEnv(const Container& c);
/// Copies a project tree into a container root, resolving every target inside root.
Status copyDir(const std::string& source, const std::string& root, const std::string& dest);

Status addResolv(const Container& c, const std::string& merged);
Status addHosts(const Container& c, const std::string& merged);
Status addMounts(Container& c);
Status writeEnvFile(const Container& c, const std::string& merged);

}  // namespace vesk::container

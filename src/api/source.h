// Where an imported image comes from: a registry reference or an archive on disk. Either gives
// the image's configuration and its layers, base first, each as a stream for the unpacker.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "api/layer.h"
#include "system/peer.h"
#include "util/error.h"

namespace vesk::api {

class ImportSource {
 public:
  virtual ~ImportSource() = default;
  /// Finds the image: its manifest, its configuration and its layer list.
  virtual Status Resolve() = 0;
  /// The configuration JSON, after Resolve.
  virtual const std::string& Config() const = 0;
  virtual std::size_t LayerCount() const = 0;
  /// Layer i (0 = base); Finish checks what can be checked of its bytes (digest, length).
  virtual Result<std::unique_ptr<LayerStream>> OpenLayer(std::size_t i) = 0;
};

/// A docker-archive (`docker save`: manifest.json), an OCI image layout (oci-layout and
/// index.json) as a directory, or either of them as a plain tar (`oci-archive`). The archive is
/// read in place; nothing of it is copied. Every file of it is opened as peer.
Result<std::unique_ptr<ImportSource>> OpenArchive(const std::string& path,
                                                  const system::Peer& peer = {});

/// A plain root tarball (plain, gzip or zstd), with the command its image runs; opened as peer.
Result<std::unique_ptr<ImportSource>> OpenRootfs(const std::string& path,
                                                 std::vector<std::string> cmd,
                                                 const system::Peer& peer = {});

/// An image of a registry, by a reference as ParseImportReference reads it.
Result<std::unique_ptr<ImportSource>> OpenRegistryImage(const std::string& reference);

}  // namespace vesk::api

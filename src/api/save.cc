// `image save`: the exported image as a docker-archive (manifest.json, the configuration and
// <hex>/layer.tar) or an oci-archive (oci-layout, index.json, blobs/sha256/), every entry of the
// outer archive with time 0 and fixed modes, so that the same image saves to the same bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "api/ocidocs.h"
#include "api/push.h"
#include "api/tarwriter.h"
#include "util/fd.h"
#include "util/jsondecode.h"

namespace vesk::api {
namespace {

// Drops the 7-character "sha256:" prefix, which the digest is expected to carry.
std::string Hex(const std::string& digest) {
  return digest.substr(std::string_view("sha256:").size());
}

// The name the common tools load the image as: the store name with its tag, "latest" without.
std::string TaggedName(std::string_view name) {
  std::string n(name);
  const auto slash = n.rfind('/');
  // The colon is looked for only after the last "/", so a registry port is not taken for a tag:
  // "host:5000/app" becomes "host:5000/app:latest" while "app:1.0" is kept.
  if (n.find(':', slash == std::string::npos ? 0 : slash) == std::string::npos) n += ":latest";
  return n;
}

Status Layer(TarWriter& tar, const std::string& entry, const LayerBlob& blob, const Fd& fd) {
  // Rewinds so the copy starts at the blob's first byte whatever offset the descriptor was left
  // at; the header's size and the bytes copied are both blob.size.
  if (lseek(fd.get(), 0, SEEK_SET) != 0) return Fail(SysError("lseek", "a layer", errno));
  if (auto st = tar.Header({.name = entry, .type = '0', .mode = 0644, .size = blob.size}); !st) {
    return st;
  }
  return tar.CopyFrom(fd.get(), blob.size, "layer " + blob.digest);
}

Status Docker(TarWriter& tar, const ExportedImage& image, std::string_view name) {
  json::Value layers = json::Value::array();
  // layers and layer_files are indexed together and must have the same length; manifest.json lists
  // the layer paths in this order.
  for (std::size_t i = 0; i < image.layers.size(); ++i) {
    const std::string dir = Hex(image.layers[i].digest) + "/";
    // Type '5' is a tar directory entry, written before the file inside it.
    if (auto st = tar.Header({.name = dir, .type = '5', .mode = 0755}); !st) return st;
    if (auto st = Layer(tar, dir + "layer.tar", image.layers[i], image.layer_files[i]); !st) {
      return st;
    }
    layers.push_back(dir + "layer.tar");
  }
  const std::string config = Hex(image.config_blob.digest) + ".json";
  if (auto st = tar.File({.name = config}, image.config); !st) return st;
  json::Value entry = json::Value::object();
  entry["Config"] = config;
  entry["RepoTags"] = json::Value::array({TaggedName(name)});
  entry["Layers"] = std::move(layers);
  return tar.File({.name = "manifest.json"}, json::Value::array({std::move(entry)}).dump());
}

Status Oci(TarWriter& tar, const ExportedImage& image, std::string_view name) {
  if (auto st = tar.File({.name = "oci-layout"}, R"({"imageLayoutVersion":"1.0.0"})"); !st) {
    return st;
  }
  // index.json names the manifest by digest and size; the manifest bytes themselves are written
  // last under that digest.
  json::Value manifest = {{"mediaType", kOciManifestType},
                          {"digest", DigestOf(image.manifest)},
                          {"size", image.manifest.size()}};
  manifest["annotations"] = {{"org.opencontainers.image.ref.name", TaggedName(name)}};
  json::Value index = {{"schemaVersion", 2}};
  index["manifests"] = json::Value::array({std::move(manifest)});
  if (auto st = tar.File({.name = "index.json"}, index.dump()); !st) return st;
  for (const char* dir : {"blobs/", "blobs/sha256/"}) {
    if (auto st = tar.Header({.name = dir, .type = '5', .mode = 0755}); !st) return st;
  }
  for (std::size_t i = 0; i < image.layers.size(); ++i) {
    const std::string entry = "blobs/sha256/" + Hex(image.layers[i].digest);
    if (auto st = Layer(tar, entry, image.layers[i], image.layer_files[i]); !st) return st;
  }
  if (auto st = tar.File({.name = "blobs/sha256/" + Hex(image.config_blob.digest)}, image.config);
      !st) {
    return st;
  }
  return tar.File({.name = "blobs/sha256/" + Hex(DigestOf(image.manifest))}, image.manifest);
}

}  // namespace

Status SaveImage(std::string_view name, const std::string& path, std::string_view format,
                 const system::Peer& peer) {
  if (format != kDockerArchive && format != kOciArchive) {
    return Fail(Errorf("unknown archive format {} (docker-archive or oci-archive)", format));
  }
  auto image = ExportImage(name);
  if (!image) return Fail(image.error());
  const std::string tmp = path + ".tmp";
  // The archive goes where the asking user may write, and is his: the file is made, renamed and
  // on failure removed as him; only the store is read as root.
  auto opened = system::AsPeer(peer, [&]() -> Result<Fd> {
    // O_NOFOLLOW refuses a symlink at the temporary name; O_TRUNC clears a leftover from an
    // earlier failed save.
    Fd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid()) return Fail(SysError("open", tmp, errno));
    return fd;
  });
  if (!opened) return Fail(opened.error());
  Fd out = std::move(*opened);
  Status written = [&]() -> Status {
    TarWriter tar(out.get(), tmp);
    Status st = format == kDockerArchive ? Docker(tar, *image, name) : Oci(tar, *image, name);
    if (!st) return st;
    if (auto closed = tar.Close(); !closed) return closed;
    // The data is synced before the rename, so the final path names either its old file or a
    // complete archive.
    if (fsync(out.get()) != 0) return Fail(SysError("fsync", tmp, errno));
    // release hands the descriptor over so Fd does not close it a second time, while a failing
    // close is still reported.
    if (close(out.release()) != 0) return Fail(SysError("close", tmp, errno));
    return system::AsPeer(peer, [&]() -> Status {
      if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        return Fail(Errorf("rename {} {}: {}", tmp, path, ErrnoText(errno)));
      }
      return {};
    });
  }();
  // On any failure the temporary file is removed as the user; an unlink error is ignored and the
  // first error is returned.
  if (!written)
    (void)system::AsPeer(peer, [&]() -> Status {
      unlink(tmp.c_str());
      return {};
    });
  return written;
}

}  // namespace vesk::api

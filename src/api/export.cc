/*
 * Turns a store image into a pushable form: its tree becomes the first layer, written into an
 * unnamed temporary file, and each extra tree a further layer. The kept configuration, or one
 * built around the tree's own start script, is then completed with the layer list, optionally
 * edited, digested and named in an OCI manifest. Only the tree read holds the shared trees lock.
 */
#include "api/export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include "api/configstore.h"
#include "api/image.h"
#include "api/ocidocs.h"
#include "util/files.h"

namespace vesk::api {
namespace {

Result<Fd> TempFile() {
  if (auto made = files::MkdirPrivate(kImagesDir); !made) return Fail(made.error());
  // O_TMPFILE makes a file with no name, which is gone once its descriptor closes, so a failed
  // export leaves nothing in the store.
  Fd fd(open(kImagesDir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!fd.valid())
    return Fail(SysError("open", std::string(kImagesDir) + " (temporary file)", errno));
  return fd;
}

Status AddLayer(ExportedImage& out, const LayerTree& tree) {
  auto fd = TempFile();
  if (!fd) return Fail(fd.error());
  auto blob = WriteTreeLayer(tree.root, fd->get(), tree.options);
  if (!blob) return Fail(blob.error());
  out.layers.push_back(std::move(*blob));
  // Both lists grow together, so the blob at each index describes the file at the same index.
  out.layer_files.push_back(std::move(*fd));
  return {};
}

// The tree's own start script, for an image whose configuration was never kept.
std::string StartScriptOf(const std::string& root) {
  // The first regular file wins; a link at either name does not count.
  for (const char* script : {"container_init.sh", "entrypoint.sh"}) {
    struct stat st {};
    if (fstatat(AT_FDCWD, (root + "/" + script).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode)) {
      return std::string("/") + script;
    }
  }
  return {};
}

}  // namespace

Result<ExportedImage> ExportImage(std::string_view name, const std::vector<LayerTree>& extra,
                                  const std::function<Status(std::string&)>& edit_config) {
  auto root = StorePath(name);
  if (!root) return Fail(root.error());
  ExportedImage out;
  std::string fallback;
  {
    // Held across the existence check and the read, so the tree cannot be replaced between them.
    std::shared_lock trees(ImageTreesLock());
    struct stat st {};
    if (stat(root->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return Fail(Errorf("image {} not found", name));
    }
    if (auto st2 = AddLayer(out, {.root = *root}); !st2) return Fail(st2.error());
    fallback = StartScriptOf(*root);
  }
  for (const auto& tree : extra) {
    if (auto st = AddLayer(out, tree); !st) return Fail(st.error());
  }
  // Read after the lock is released; it is empty when no configuration was kept or it belongs to
  // an earlier tree.
  auto kept = LoadImageConfig(name);
  if (!kept) return Fail(kept.error());
  auto config = ImageConfigFor(*kept, out.layers, fallback);
  if (!config) return Fail(config.error());
  out.config = std::move(*config);
  if (edit_config) {
    if (auto st = edit_config(out.config); !st) return Fail(st.error());
  }
  // Digest and size are taken after the edit, so they describe the bytes actually written.
  out.config_blob = {.digest = DigestOf(out.config),
                     .size = static_cast<std::int64_t>(out.config.size())};
  out.manifest = OciManifest(out.config_blob, out.layers);
  return out;
}

}  // namespace vesk::api

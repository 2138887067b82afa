#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "api/beneath.h"
#include "api/configstore.h"
#include "api/credentials.h"
#include "api/extract.h"
#include "api/image.h"
#include "api/lock.h"
#include "api/reference.h"
#include "api/registry.h"
#include "api/settings.h"
#include "api/source.h"
#include "api/startscript.h"
#include "util/files.h"
#include "util/io.h"
#include "util/path.h"
#include "util/quote.h"

namespace vesk::api {
namespace {

class RegistrySource final : public ImportSource {
 public:
  explicit RegistrySource(Reference ref) : ref_(std::move(ref)) {}

  Status Resolve() override {
    auto credential = Credentials();
    if (!credential) return Fail(credential.error());
    client_ = std::make_unique<RegistryClient>(ref_, RegistryCA(), std::move(*credential));
    if (auto authed = client_->Authenticate(); !authed) return authed;
    auto layers = client_->Layers();
    if (!layers) return Fail(layers.error());
    layers_ = std::move(*layers);
    auto config = client_->Config();
    if (!config) return Fail(config.error());
    config_ = std::move(*config);
    return {};
  }
  const std::string& Config() const override { return config_; }
  std::size_t LayerCount() const override { return layers_.size(); }
  Result<std::unique_ptr<LayerStream>> OpenLayer(std::size_t i) override {
    return client_->OpenLayer(layers_[i]);
  }

 private:
  Result<std::optional<Credential>> Credentials() const {
    return LookupCredentialFor(ref_.registry);
  }

  Reference ref_;
  std::unique_ptr<RegistryClient> client_;
  std::vector<Descriptor> layers_;
  std::string config_;
};

// The image root as the container will see it, with a start script when it brings none.
Status Finish(const std::string& staging, const ImageConfig& config) {
  auto root = Beneath::Open(staging);
  if (!root) return Fail(root.error());
  if (config.working_dir.starts_with('/')) {
    const std::string rel = path::Clean(config.working_dir).substr(1);
    if (!rel.empty()) {
      if (auto made = root->MkdirAll(rel, 0755); !made) return made;
    }
  }
  if (root->Exists("container_init.sh") || root->Exists("entrypoint.sh")) return {};
  if (!root->Exists("bin/sh")) {
    return Fail(Error("the image has no /bin/sh, which the start script written for it needs"));
  }
  if (auto cleared = root->Clear("entrypoint.sh", false); !cleared) return cleared;
  auto file = root->CreateNew("entrypoint.sh", 0755);
  if (!file) return Fail(file.error());
  const std::string script = StartScript(config);
  const std::string shown = root->Shown("entrypoint.sh");
  if (const int err = io::WriteAll(file->get(), script); err != 0) {
    return Fail(SysError("write", shown, err));
  }
  if (fchmod(file->get(), 0755) != 0) return Fail(SysError("chmod", shown, errno));
  if (close(file->release()) != 0) return Fail(SysError("close", shown, errno));
  return {};
}

Status Convert(ImportSource& source, const std::string& staging) {
  if (auto found = source.Resolve(); !found) return found;
  auto config = ParseImageConfig(source.Config());
  if (!config) return Fail(config.error());
  if ((!config->os.empty() && config->os != "linux") ||
      (!config->architecture.empty() && config->architecture != "amd64")) {
    return Fail(
        Errorf("the image is made for {}/{}, not linux/amd64", config->os, config->architecture));
  }
  for (std::size_t i = 0; i < source.LayerCount(); ++i) {
    auto layer = source.OpenLayer(i);
    if (!layer) return Fail(layer.error());
    if (auto st = convertLayer(**layer, staging); !st) return st;
  }
  return Finish(staging, *config);
}

}  // namespace

Result<std::unique_ptr<ImportSource>> OpenRegistryImage(const std::string& reference) {
  auto ref = ParseImportReference(reference);
  if (!ref) return Fail(ref.error());
  return std::unique_ptr<ImportSource>(new RegistrySource(std::move(*ref)));
}

Status ImportImage(const ImportRequest& req) {
  auto final_dir = StorePath(req.name);
  if (!final_dir) return Fail(final_dir.error());
  // Bad input is refused before anything is made.
  auto source = req.rootfs         ? OpenRootfs(req.path, req.cmd, req.peer)
                : req.path.empty() ? OpenRegistryImage(req.ref)
                                   : OpenArchive(req.path, req.peer);
  if (!source) return Fail(source.error());

  const std::string staging = *final_dir + std::string(kStagingSuffix);
  if (auto made = files::MkdirPrivate(kImagesDir); !made) return made;
  auto lock = PullLock::Acquire(*final_dir + std::string(kLockSuffix));
  if (!lock) return Fail(lock.error());
  struct stat st {};
  const bool exists = stat(final_dir->c_str(), &st) == 0;
  if (exists && !req.replace) return Fail(Errorf("image {} already exists", Quote(req.name)));

  // The configuration goes with the tree it came with, once that tree is the image's: for a push
  // or a save to give back. A replace that is refused keeps the old pair.
  const auto keep = [&] { return SaveImageConfig(req.name, (*source)->Config()); };
  Status result = [&]() -> Status {
    if (auto removed = files::RemoveAll(staging); !removed) return removed;
    if (mkdir(staging.c_str(), 0755) != 0) return Fail(SysError("mkdir", staging, errno));
    if (auto converted = Convert(**source, staging); !converted) return converted;
    if (!exists) {
      if (std::rename(staging.c_str(), final_dir->c_str()) != 0) {
        return Fail(Errorf("rename {} {}: {}", staging, *final_dir, ErrnoText(errno)));
      }
      return keep();
    }
    // One step from the old image to the new: no moment without an image of that name. A
    // container started during the download mounts the old tree; removing that tree afterwards
    // would empty its root, so the check is made again here, with no root being mounted.
    {
      std::unique_lock trees(ImageTreesLock());
      if (req.before_swap) {
        if (auto unused = req.before_swap(); !unused) return unused;
      }
      if (renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, final_dir->c_str(), RENAME_EXCHANGE) !=
          0) {
        return Fail(Errorf("rename {} {}: {}", staging, *final_dir, ErrnoText(errno)));
      }
      if (auto kept = keep(); !kept) return kept;
    }
    (void)files::RemoveAll(staging);  // now the old image
    return {};
  }();
  if (!result) IgnoreError(files::RemoveAll(staging), "the import's own error is the one reported");
  return result;  // the lock goes last, after the staging directory
}

}  // namespace vesk::api

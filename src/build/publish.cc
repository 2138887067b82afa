/*
 * Moves a finished build tree into the image store under a given name and records its
 * configuration. Publish first writes the start script into the tree. Then, holding the image's
 * pull lock, it renames the tree to a staging path beside the store directory. From there the tree
 * is renamed into place, or, when an image of that name exists, the two trees are swapped in one
 * exchange under the image trees lock once no container uses the image. Whatever remains at
 * staging is removed. The configuration is saved with the published directory's inode and the
 * given key.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "api/beneath.h"
#include "api/configstore.h"
#include "api/image.h"
#include "api/lock.h"
#include "api/startscript.h"
#include "build/config.h"
#include "build/steps.h"
#include "container/list.h"
#include "util/files.h"
#include "util/io.h"

namespace vesk::build {
namespace {

// The start script that gives `vesk up` the image's Env, WorkingDir, Entrypoint and Cmd; an image
// without a shell cannot run one and keeps what it has.
Status WriteStartScript(const std::string& tree, const Config& config) {
  auto root = api::Beneath::Open(tree);
  if (!root) return Fail(root.error());
  // A tree with no bin/sh gets no script, and this counts as success, not failure.
  if (!root->Exists("bin/sh")) return {};
  api::ImageConfig start;
  start.env = config.env;
  start.working_dir = config.working_dir;
  start.entrypoint = config.entrypoint;
  start.cmd = config.cmd;
  // An earlier entrypoint.sh is cleared first so that CreateNew starts where there is no file.
  if (auto cleared = root->Clear("entrypoint.sh", false); !cleared) return cleared;
  auto file = root->CreateNew("entrypoint.sh", 0755);
  if (!file) return Fail(file.error());
  const std::string shown = root->Shown("entrypoint.sh");
  if (const int err = io::WriteAll(file->get(), api::StartScript(start)); err != 0) {
    return Fail(SysError("write", shown, err));
  }
  // The mode is set again after the write so the script ends at 0755 whatever mode creation
  // applied.
  if (fchmod(file->get(), 0755) != 0) return Fail(SysError("chmod", shown, errno));
  return {};
}

}  // namespace

Status Publish(const std::string& name, const std::string& tree, const Config& config,
               const std::string& key) {
  auto final_dir = api::StorePath(name);
  if (!final_dir) return Fail(final_dir.error());
  if (auto written = WriteStartScript(tree, config); !written) return written;
  if (auto made = files::MkdirPrivate(api::kImagesDir); !made) return made;
  const std::string staging = *final_dir + std::string(api::kStagingSuffix);
  auto lock = api::PullLock::Acquire(*final_dir + std::string(api::kLockSuffix));
  if (!lock) return Fail(lock.error());
  if (auto removed = files::RemoveAll(staging); !removed) return removed;
  // rename fails with EXDEV across filesystems, so tree and the store must share one.
  if (std::rename(tree.c_str(), staging.c_str()) != 0) {
    return Fail(Errorf("rename {} {}: {}", tree, staging, ErrnoText(errno)));
  }
  struct stat st {};
  const bool exists = stat(final_dir->c_str(), &st) == 0;
  Status swapped = [&]() -> Status {
    if (!exists) {
      if (std::rename(staging.c_str(), final_dir->c_str()) != 0) {
        return Fail(Errorf("rename {} {}: {}", staging, *final_dir, ErrnoText(errno)));
      }
      return {};
    }
    // As an import's replacement: one step from the old tree to the new, never under a container.
    std::unique_lock trees(api::ImageTreesLock());
    if (const auto users = container::ImageUsers(name); !users.empty()) {
      return Fail(Errorf("image {} is used by [{}]", name, fmt::join(users, " ")));
    }
    // RENAME_EXCHANGE swaps both names atomically: the old tree lands at staging and is removed
    // below, and the image name never points nowhere.
    if (renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, final_dir->c_str(), RENAME_EXCHANGE) != 0) {
      return Fail(Errorf("rename {} {}: {}", staging, *final_dir, ErrnoText(errno)));
    }
    return {};
  }();
  IgnoreError(files::RemoveAll(staging), "the new tree on failure, else the replaced one");
  if (!swapped) return swapped;
  struct stat made {};
  // The inode of the directory now at the final path is saved with the configuration, tying the
  // record to this tree.
  if (stat(final_dir->c_str(), &made) != 0) return Fail(SysError("stat", *final_dir, errno));
  return api::SaveImageConfig(name, EncodeConfig(config, made.st_ino, key));
}

}  // namespace vesk::build

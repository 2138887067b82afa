/*
 * Pulls an image from the configured registry into the store. It checks for an existing image,
 * takes the pull lock, checks again, extracts every layer in order into a staging directory beside
 * the final one, and renames that directory into place. The staging directory is removed before
 * use and again on failure, so leftovers of an interrupted pull never mix into the next one. Ping
 * only probes the registry host.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "api/credentials.h"
#include "api/extract.h"
#include "api/image.h"
#include "api/lock.h"
#include "api/reference.h"
#include "api/registry.h"
#include "api/settings.h"
#include "util/files.h"

namespace vesk::api {
namespace {

Status Fetch(const Reference& ref, const std::string& staging) {
  auto credential = LookupCredential(ref.registry);
  if (!credential) return Fail(credential.error());
  RegistryClient client(ref, RegistryCA(), std::move(*credential));
  if (auto authed = client.Authenticate(); !authed) return authed;
  auto layers = client.Layers();
  if (!layers) return Fail(layers.error());
  for (const auto& layer : *layers) {
    auto stream = client.OpenLayer(layer);
    if (!stream) return Fail(stream.error());
    if (auto st = extractLayer(**stream, staging); !st) return st;
  }
  return {};
}

}  // namespace

Status Ping() {
  return ProbeRegistry(RegistryHost(), RegistryCA());
}

Status PullImage(std::string_view name) {
  auto ref = ImageReference(name);
  if (!ref) return Fail(ref.error());
  auto final_dir = StorePath(name);
  if (!final_dir) return Fail(final_dir.error());
  const std::string staging = *final_dir + std::string(kStagingSuffix);
  struct stat st {};
  // An image already in the store counts as success, with no network access and no lock.
  if (stat(final_dir->c_str(), &st) == 0) return {};

  if (auto made = files::MkdirPrivate(kImagesDir); !made) return made;
  auto lock = PullLock::Acquire(*final_dir + std::string(kLockSuffix));
  if (!lock) return Fail(lock.error());
  // Another pull may have finished between the first look and the lock.
  if (stat(final_dir->c_str(), &st) == 0) return {};

  Status result = [&]() -> Status {
    if (auto removed = files::RemoveAll(staging); !removed) return removed;
    if (mkdir(staging.c_str(), 0755) != 0) return Fail(SysError("mkdir", staging, errno));
    if (auto fetched = Fetch(*ref, staging); !fetched) return fetched;
    // The rename publishes the whole extracted tree in one step, so final_dir never holds a partly
    // extracted image.
    if (std::rename(staging.c_str(), final_dir->c_str()) != 0) {
      return Fail(Errorf("rename {} {}: {}", staging, *final_dir, ErrnoText(errno)));
    }
    return {};
  }();
  // The staging directory is removed while the lock is still held, since the lock's destructor
  // runs only after this line.
  if (!result) IgnoreError(files::RemoveAll(staging), "the pull's own error is the one reported");
  return result;  // the lock goes last, after the staging directory
}

}  // namespace vesk::api

/*
 * Handles volumes for containers and for the VOLUME requests. ensureVolume creates a volume's
 * directory and registers it if the registry lacks it. isVolumeInUse scans container state for a
 * live container that binds a host path. VolumeList prints registry entries, and VolumeDelete
 * removes them. Paths under kVolumesDir count as the daemon's own: their parent is made private,
 * and only they are deleted on removal, while other host directories keep their modes and
 * contents.
 */
#include "container/volumes.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <string_view>

#include "container/container.h"
#include "container/record.h"
#include "system/process.h"
#include "util/files.h"
#include "util/path.h"
#include "util/tabwriter.h"
#include "volume/registry.h"

namespace vesk::container {
namespace {

// The pid file's text as a process id, surrounding white space allowed.
pid_t ReadPid(const std::string& file) {
  // A missing file, blank text or anything other than one whole integer gives 0, e.g. " 42\n"
  // gives 42 and "42x" gives 0.
  auto text = files::Read(file);
  if (!text) return 0;
  std::string_view s = *text;
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return 0;
  s = s.substr(first, s.find_last_not_of(kSpace) - first + 1);
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
  if (ec != std::errc{} || end != s.data() + s.size()) return 0;
  return pid;
}

// Lexically inside the volume store, so that a hand-edited registry path with ".." cannot
// send the removal elsewhere.
bool UnderVolumesDir(const std::string& p) {
  const std::string clean = path::Clean(p);
  // Requiring clean == p rejects any path Clean would change, such as one containing "..". The
  // trailing "/" makes the store itself fail the test, and so does a sibling directory whose name
  // merely starts with the same text.
  return clean == p && clean.starts_with(std::string(kVolumesDir) + "/");
}

}  // namespace

Status ensureVolume(const std::string& name, const std::string& host) {
  auto found = volume::FindVolume(name, host);
  // An error from the lookup fails the call; an empty result means the volume is not registered
  // yet.
  if (!found) return Fail(found.error());
  // The daemon's own volumes hold what containers wrote as root; a host bind is the user's
  // folder and keeps its modes.
  if (UnderVolumesDir(host)) {
    if (auto made = files::MkdirPrivate(kVolumesDir); !made) {
      return Fail(Errorf("create volume dir {}: {}", host, made.error().message()));
    }
  }
  if (auto made = files::MkdirAll(host); !made) {
    return Fail(Errorf("create volume dir {}: {}", host, made.error().message()));
  }
  // A known volume still gets its directory ensured above but is not registered a second time.
  if (*found) return {};
  return volume::RegisterVolume(name, host);
}

bool isVolumeInUse(const std::string& hostPath) {
  // Both the state and the roots directories are scanned; one that cannot be listed is skipped.
  for (const char* base : {kStateDir, kRootsDir}) {
    std::error_code ec;
    std::vector<std::string> ids;
    for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
      ids.push_back(entry.path().filename().string());
    }
    if (ec) continue;
    std::sort(ids.begin(), ids.end());
    for (const auto& id : ids) {
      const std::string dir = std::string(base) + "/" + id;
      auto text = files::Read(dir + "/container.json");
      if (!text) continue;
      auto record = DecodeRecord(*text);
      if (!record) continue;
      // Only a record whose <id>.pid names a live container init counts as a user of the volume.
      if (!system::IsContainerInit(ReadPid(dir + "/" + id + ".pid"))) continue;
      for (const auto& v : record->Volumes) {
        if (v.HostPath == hostPath) return true;
      }
    }
  }
  return false;
}

Status VolumeList(Stream& out) {
  auto volumes = volume::ListVolumes();
  if (!volumes) return Fail(volumes.error());
  out.Write("\n");
  if (volumes->empty()) {
    out.Write("No volumes found.\n");
  } else {
    TabWriter tw;
    tw.Write("NAME\tPATH\tCREATED\tUSED BY\n");
    for (const auto& v : *volumes) {
      // A volume without UsedBy counts zero users; Created is cut to its first 10 characters.
      const std::size_t users = v.UsedBy ? v.UsedBy->size() : 0;
      tw.Write(fmt::format("{}\t{}\t{}\t{} container(s)\n", v.Name, v.Path, v.Created.substr(0, 10),
                           users));
    }
    out.Write(tw.Flush());
  }
  out.Write("\n");
  return {};
}

Status VolumeDelete(Stream& out, const std::string& name, const std::string& path) {
  // Exactly one of name and path must be given.
  if (!name.empty() && !path.empty()) return Fail(Error("use either --name or --path, not both"));
  if (name.empty() && path.empty()) return Fail(Error("specify volume by --name or --path"));
  auto found = volume::FindVolume(name, path);
  if (!found) return Fail(found.error());
  if (!*found) return Fail(Error("volume not found"));
  const volume::Volume& v = **found;
  if (v.UsedBy && !v.UsedBy->empty()) {
    std::string ids;
    for (const auto& id : *v.UsedBy)
      ids += (ids.empty() ? "" : ", ") + id;
    return Fail(Errorf("volume '{}' is in use by container(s): {}", v.Name, ids));
  }
  // The entry is unregistered before its data is removed; if removal fails, the entry is
  // registered again so the volume stays listed.
  if (auto dropped = volume::UnregisterVolume(name, path); !dropped) return dropped;
  // Only data the daemon made is deleted: a host bind registers the user's own directory.
  if (!v.Name.empty() && UnderVolumesDir(v.Path)) {
    if (auto removed = files::RemoveAll(v.Path); !removed) {
      IgnoreError(volume::RegisterVolume(v.Name, v.Path),
                  "the removal's error is the one reported");
      return removed;
    }
  }
  out.Write("Volume deleted\n");
  return {};
}

}  // namespace vesk::container

/*
 * Reads the containers recorded under the state directory and picks them out for requests. SubDirs
 * lists the sorted ID directories, and ReadRecords decodes each one's container.json.
 * ListContainers, ImageUsers and Ps build on those two. findContainer chooses one record by ID
 * prefix, else by project path, else by the daemon's working directory. resolveContainer first
 * turns a container name into an ID.
 */
#include "container/list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "api/image.h"
#include "container/mount_table.h"
#include "container/record.h"
#include "name/registry.h"
#include "util/dir.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/quote.h"
#include "util/tabwriter.h"

namespace vesk::container {
namespace {

// Sorted names of the subdirectories of dir; errno-style failure when dir cannot be read.
Result<std::vector<std::string>> SubDirs(const char* dir) {
  auto entries = files::ListDir(dir);
  if (!entries) return Fail(entries.error());
  std::vector<std::string> names;
  for (auto& e : *entries) {
    bool is_dir = e.type == DT_DIR;
    // Some filesystems report no entry type, so the entry is stat'ed without following links; a
    // symlink to a directory is not counted.
    if (e.type == DT_UNKNOWN) {
      struct stat st {};
      const std::string path = std::string(dir) + "/" + e.name;
      is_dir =
          fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) names.push_back(std::move(e.name));
  }
  // Sorting here gives the ascending ID order that ListContainers promises.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<Container> ReadRecords(const std::vector<std::string>& ids) {
  std::vector<Container> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    auto text = files::Read(fmt::format("{}/{}/container.json", kStateDir, id));
    // A directory with a missing or undecodable record is skipped, so one bad entry never fails
    // the listing.
    if (!text) continue;
    auto record = DecodeRecord(*text);
    if (record) out.push_back(std::move(*record));
  }
  return out;
}

template <typename T, typename F>
std::string JoinMapped(const std::vector<T>& items, std::string_view sep, F&& f) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(f(items[i]));
  }
  return out;
}

// Matches records whose CmdPath is exactly path; `where` distinguishes the two message forms.
Result<Container> ByPath(std::vector<Container>& all, const std::string& path,
                         std::string_view where) {
  std::vector<Container*> hits;
  for (auto& c : all) {
    if (c.CmdPath == path) hits.push_back(&c);
  }
  if (hits.size() == 1) return std::move(*hits.front());
  if (hits.empty()) return Fail(Errorf("no containers started from {}path '{}'", where, path));
  return Fail(Errorf("multiple containers started from {}path '{}'", where, path));
}

}  // namespace

std::vector<Container> ListContainers() {
  auto ids = SubDirs(kStateDir);
  // An unreadable state directory lists as empty instead of failing.
  if (!ids) return {};
  return ReadRecords(*ids);
}

std::vector<std::string> ImageUsers(const std::string& image) {
  std::vector<std::string> users;
  for (const auto& c : ListContainers()) {
    if (c.Image == image) users.push_back(c.ID);
  }
  auto tree = api::StorePath(image);
  // Without a store path for the image, only the record users are reported.
  if (!tree) return users;
  const std::string roots = std::string(kRootsDir) + "/";
  for (const auto& point : MountPointsMentioning(*tree)) {
    std::string user = point;
    // A mount under the roots directory counts for the ID that follows it, e.g.
    // roots/ID/rootfs/proc gives ID; any other mount point is kept whole.
    if (point.starts_with(roots)) {
      user = point.substr(roots.size());
      user = user.substr(0, user.find('/'));
    }
    // A root already named by a record is not listed twice.
    if (std::find(users.begin(), users.end(), user) == users.end()) users.push_back(user);
  }
  return users;
}

Status Ps(Stream& out) {
  auto ids = SubDirs(kStateDir);
  if (!ids) {
    // A missing state directory means no containers, while one that exists but cannot be read is
    // an error.
    if (!files::Exists(kStateDir)) {
      out.Write("No live containers.\n");
      return {};
    }
    return Fail(Wrap(ids.error(), "read containers"));
  }
  const auto records = ReadRecords(*ids);
  if (records.empty()) {
    out.Write("No live containers.\n\n");
    return {};
  }
  TabWriter tw;
  tw.Write("ID\tNAME\tIMAGE\tVOLUMES\tCMD\tPORTS\tIP\n");
  for (const auto& c : records) {
    const std::string volumes = JoinMapped(
        c.Volumes, ", ", [](const Volume& v) { return v.Name.empty() ? v.HostPath : v.Name; });
    const auto same = [](const std::string& s) { return s; };
    // A container without a name is shown by its short ID.
    tw.Write(fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\n", c.ID,
                         c.Name.empty() ? shortID(c.ID) : c.Name, c.Image, volumes,
                         JoinMapped(c.Cmd, " ", same), JoinMapped(c.Ports, ", ", same), c.IP));
  }
  out.Write(tw.Flush() + "\n");
  return {};
}

Result<Container> findContainer(const std::string& cmdPath, const std::string& hash) {
  auto all = ListContainers();
  // An empty listing fails before any matching.
  if (all.empty()) return Fail(Error("no containers found"));
  if (!hash.empty()) {
    std::vector<Container*> hits;
    for (auto& c : all) {
      // A prefix match: "17" matches every ID starting with 17, and two such IDs give "matches 2
      // containers".
      if (c.ID.starts_with(hash)) hits.push_back(&c);
    }
    if (hits.size() == 1) return std::move(*hits.front());
    if (hits.empty()) return Fail(Errorf("container {} not found", Quote(hash)));
    return Fail(Errorf("id {} matches {} containers", Quote(hash), hits.size()));
  }
  if (!cmdPath.empty()) return ByPath(all, cmdPath, "");
  // With neither ID nor path given, the daemon's own working directory is the project path,
  // reported as "current path".
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) {
    return Fail(Errorf("failed to get current path: {}", SysError("getwd", "", errno).message()));
  }
  return ByPath(all, cwd, "current ");
}

Result<Container> resolveContainer(const std::string& cmdPath, const std::string& hash,
                                   const std::string& containerName, const NameLookup& lookup) {
  // A given hash wins over a name; the name's full ID is then matched as a prefix.
  if (hash.empty() && !containerName.empty()) {
    auto id = lookup ? lookup(containerName) : name::GetContainerIDByName(containerName);
    if (!id) return Fail(id.error());
    return findContainer(cmdPath, *id);
  }
  return findContainer(cmdPath, hash);
}

}  // namespace vesk::container

/*
 * Builds a container's root file system before its process starts, and tears it down again when
 * any step fails. setup runs its steps in one closure, in a fixed order. It makes the upper, work
 * and merged directories and mounts an overlay whose lower layer is the image, with an optional
 * project layer above it. It then fills merged with the project files, the resolver and hosts
 * binds, device nodes, /tmp, account files, extra mounts and the environment file. The Container
 * is shared state: setup writes its Workdir, UID, GID and Groups, and the managers it creates, and
 * addMounts needs MountMgr to be set first. If the closure fails, abort detaches merged and
 * removes c.Rootfs.
 */
#include "container/setup.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "api/image.h"
#include "container/copy_layer.h"
#include "resources/metadata.h"
#include "resources/user_lookup.h"
#include "rootfs/join.h"
#include "util/dir.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/io.h"
#include "util/path.h"

namespace vesk::container {
namespace {

// Seed text for a network's shared hosts file, written only when that file does not exist yet;
// every later container on the network binds the same file.
constexpr const char* kInitialHosts =
    "127.0.0.1       localhost\n"
    "::1             localhost ip6-localhost ip6-loopback\n"
    "\n"
    "# containers vesk-net\n";

// An existing file is left untouched; a missing one is created empty so that it can serve as a
// bind target, since mount needs the target to exist.
Status CreateEmptyIfMissing(const std::string& p) {
  if (files::Exists(p)) return {};
  return files::Write(p, "");
}

// Bind-mounts one file over another; callers create the target first with CreateEmptyIfMissing.
Status BindFile(const std::string& source, const std::string& target) {
  if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return Fail(Error(ErrnoText(errno)));
  }
  return {};
}

// Streams the source in 64 KiB chunks into a created or truncated destination. O_NOFOLLOW on both
// opens makes a symlink at either path fail the open instead of being followed. The mode applies
// only when the destination is newly created. A read or write error returns at once and leaves the
// partial destination in place.
Status CopyFile(const std::string& from, const std::string& to, mode_t mode) {
  // O_NONBLOCK: a FIFO swapped in after the type check must not hang the request.
  Fd in(open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in.valid()) return Fail(SysError("open", from, errno));
  Fd out(open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out.valid()) return Fail(SysError("open", to, errno));
  char buf[65536];
  for (;;) {
    const ssize_t n = io::Read(in.get(), buf, sizeof buf);
    if (n < 0) return Fail(SysError("read", from, errno));
    if (n == 0) break;
    if (const int err = io::WriteAll(out.get(), std::string_view(buf, static_cast<std::size_t>(n)));
        err != 0) {
      return Fail(SysError("write", to, err));
    }
  }
  return {};
}

// One entry of the project tree, then (for a directory) its contents in lexical order.
Status CopyEntry(const std::string& source, const std::string& rel, const std::string& root,
                 const std::string& dest) {
  // A rel of "." stands for the top of the tree, so the source itself is read; a deeper rel such
  // as "src/a.c" reads source/src/a.c.
  const std::string from = rel == "." ? source : source + "/" + rel;
  struct stat st {};
  if (lstat(from.c_str(), &st) != 0) return Fail(SysError("lstat", from, errno));
  // The target is dest/rel resolved under root, e.g. root merged, dest /app and rel src give
  // Join(merged, "/app/src").
  auto to = rootfs::Join(root, rel == "." ? dest : dest + "/" + rel);
  if (!to) return Fail(to.error());
  // Permission bits only: a user's setuid, setgid or sticky file must not become one owned by
  // root inside the container.
  const mode_t perm = st.st_mode & 0777;

  if (S_ISDIR(st.st_mode)) {
    // The directory exists before its children are copied; children come in SortedNames order, so
    // the copy order is repeatable, and the first child that fails ends the whole copy.
    if (auto made = files::MkdirAll(*to, perm); !made) return made;
    auto names = files::SortedNames(from);
    if (!names) return Fail(names.error());
    for (const auto& n : *names) {
      if (auto copied = CopyEntry(source, rel == "." ? n : rel + "/" + n, root, dest); !copied) {
        return copied;
      }
    }
    return {};
  }
  if (S_ISLNK(st.st_mode)) {
    // For a symlink, lstat's st_size is the length of its target, plus one spare byte; readlink
    // adds no terminating NUL, so the string is cut to the n bytes it returned.
    std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
    const ssize_t n = readlink(from.c_str(), target.data(), target.size());
    if (n < 0) return Fail(SysError("readlink", from, errno));
    target.resize(static_cast<std::size_t>(n));
    // The link is recreated with the same target text instead of being followed, so a link that
    // points outside the tree is copied as a link, not as the file it names.
    if (symlink(target.c_str(), to->c_str()) != 0) {
      return Fail(Errorf("symlink {} {}: {}", target, *to, ErrnoText(errno)));
    }
    return {};
  }
  // FIFOs, sockets and device nodes in a project tree are skipped: opening a FIFO would block
  // the request, and a node copied in would hand the container a device.
  if (!S_ISREG(st.st_mode)) return {};
  // Only regular files reach this point; each is copied with its permission bits alone.
  return CopyFile(from, *to, perm);
}

}  // namespace

// PATH always comes first, followed by the entries of c.Env in their iteration order; an Env entry
// named PATH is added as a line of its own after the default.
std::vector<std::string> buildEnv(const Container& c) {
  std::vector<std::string> env{"PATH=/sbin:/bin:/usr/sbin:/usr/bin:/usr/local/bin"};
  for (const auto& [k, v] : c.Env)
    env.push_back(k + "=" + v);
  return env;
}

// stat follows a symlink at the source, so a link to a directory is accepted as the top of the
// tree; everything below it is then examined with lstat in CopyEntry.
Status copyDir(const std::string& source, const std::string& root, const std::string& dest) {
  struct stat st {};
  if (stat(source.c_str(), &st) != 0) return Fail(SysError("stat", source, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(Errorf("{} is not a directory", source));
  return CopyEntry(source, ".", root, dest);
}

// Writes the resolver text to /etc/resolv.conf.vesk and bind-mounts it over /etc/resolv.conf, so
// the image's file is hidden rather than rewritten. The network's gateway is listed first, then
// two fixed addresses, and the network's name becomes the search domain.
Status addResolv(const Container& c, const std::string& merged) {
  auto resolv = rootfs::Join(merged, "/etc/resolv.conf");
  if (!resolv) return Fail(resolv.error());
  // Cleaning resolv + "/.." yields the parent directory, e.g. merged/etc/resolv.conf/.. becomes
  // merged/etc.
  if (auto made = files::MkdirAll(path::Clean(*resolv + "/..")); !made) {
    return Fail(Wrap(made.error(), "create /etc"));
  }
  if (auto created = CreateEmptyIfMissing(*resolv); !created) return created;
  const std::string network = networkName(c);
  // By this point the empty bind target already exists; a missing manager fails setup, and abort
  // then removes the root.
  if (!c.NetworkManager) return Fail(Error("network manager is not initialized"));
  auto net = c.NetworkManager->GetNetwork(network);
  if (!net) return Fail(Wrap(net.error(), fmt::format("get network {}", network)));
  const std::string content = fmt::format(
      "nameserver {}\nnameserver 8.8.8.8\nnameserver 8.8.4.4\nsearch {}\n", net->gateway, network);
  auto own = rootfs::Join(merged, "/etc/resolv.conf.vesk");
  if (!own) return Fail(own.error());
  if (auto w = files::Write(*own, content); !w) return Fail(Wrap(w.error(), "write resolv.conf"));
  if (auto bound = BindFile(*own, *resolv); !bound)
    return Fail(Wrap(bound.error(), "bind resolv.conf"));
  return {};
}

// Every container on a network binds the same kHostsDir/<network>/hosts over its /etc/hosts, so a
// change to that one file shows in each of them.
Status addHosts(const Container& c, const std::string& merged) {
  auto hosts = rootfs::Join(merged, "/etc/hosts");
  if (!hosts) return Fail(hosts.error());
  const std::string dir = fmt::format("{}/{}", kHostsDir, networkName(c));
  const std::string shared = dir + "/hosts";
  // Seeding happens only when the file is missing; an existing shared file keeps whatever lines it
  // already holds.
  if (!files::Exists(shared)) {
    if (auto made = files::MkdirAll(dir); !made)
      return Fail(Wrap(made.error(), "create hosts dir"));
    if (auto w = files::Write(shared, kInitialHosts); !w) {
      return Fail(Wrap(w.error(), "create hosts file"));
    }
  }
  if (auto made = files::MkdirAll(path::Clean(*hosts + "/..")); !made) {
    return Fail(Wrap(made.error(), "create /etc"));
  }
  if (auto created = CreateEmptyIfMissing(*hosts); !created) return created;
  if (auto bound = BindFile(shared, *hosts); !bound) return Fail(Wrap(bound.error(), "bind hosts"));
  return {};
}

// Queues the SysMount entry, a 256m tmpfs on /dev/shm, each volume's bind and each fresh tmpfs, in
// that order; nothing is mounted until MountAll. c.MountMgr must already be set, as setup does
// just before the call.
Status addMounts(Container& c) {
  auto& mm = *c.MountMgr;
  mm.Add(resources::SysMount());
  mm.Add(resources::TmpfsMount("/dev/shm", "256m"));
  for (const auto& v : c.Volumes) {
    auto target = rootfs::Join(mm.Rootfs, v.ContainerPath);
    if (!target) return Fail(target.error());
    // Each volume's mount point is created inside the root first, because a bind needs an existing
    // target.
    if (auto made = files::MkdirAll(*target); !made) return made;
    mm.Add(resources::BindMount(v.HostPath, v.ContainerPath));
    // The read-only remount is queued right after the bind it applies to.
    if (v.ReadOnly) mm.Add(resources::ReadOnlyRemount(v.ContainerPath));
  }
  for (const auto& path : c.Tmpfs)
    mm.Add(resources::FreshTmpfs(path));
  return {};
}

// Joins buildEnv's entries with newlines and no trailing newline, e.g. "PATH=...\nA=1", into
// /.vesk_env at the top of merged.
Status writeEnvFile(const Container& c, const std::string& merged) {
  auto file = rootfs::Join(merged, "/.vesk_env");
  if (!file) return Fail(file.error());
  const auto env = buildEnv(c);
  std::string text;
  for (std::size_t i = 0; i < env.size(); ++i)
    text += (i > 0 ? "\n" : "") + env[i];
  return files::Write(*file, text);
}

void abort(const Container& c) {
  // With no root path set there is nothing to unmount or remove.
  if (c.Rootfs.empty()) return;
  // The lazy detach takes every mount below the root along; removal then stays on the
  // container's own file system.
  umount2((c.Rootfs + "/merged").c_str(), MNT_DETACH);
  IgnoreError(files::RemoveAll(c.Rootfs), "clean-up is best effort");
}

// Every step sits in one closure, so each early return reaches the single failure check at the
// end, which calls abort.
Status setup(Container& c) {
  auto result = [&]() -> Status {
    const std::string& r = c.Rootfs;
    const std::string merged = r + "/merged";
    // An upper directory holds what the container's root made, set-user-ID files included:
    // no one but root may reach it from the host.
    if (auto made = files::MkdirPrivate(kRootsDir); !made) {
      return Fail(Wrap(made.error(), fmt::format("create {}", kRootsDir)));
    }
    // upper and work are the overlay's own directories; merged is where the overlay is mounted.
    for (const std::string& d : {r + "/upper", r + "/work", merged}) {
      if (auto made = files::MkdirAll(d); !made) return Fail(Wrap(made.error(), "create " + d));
    }
    const std::string image = fmt::format("{}/{}", kImagesDir, api::Sanitize(c.Image));
    std::optional<CopyLayer> copy;
    {
      // An import replacing the image swaps its tree either before this mount or after it,
      // when the mount shows it in use.
      std::shared_lock trees(api::ImageTreesLock());
      // The existence check and the mount happen under the same shared lock, so the image cannot
      // be swapped between them.
      if (!files::Exists(image)) return Fail(Errorf("image not found: {}", image));
      std::string lower = image;
      if (!c.CopyDir.empty()) {
        // A copy directory given without a working directory copies to /app, and this value of
        // c.Workdir is the one later steps use.
        if (c.Workdir.empty()) c.Workdir = "/app";
        // PrepareCopyLayer can return an empty optional, in which case copy stays empty, the image
        // alone is the lower layer, and the files are copied into the root further down.
        auto layer = PrepareCopyLayer(c.CopyDir, image, c.Workdir);
        if (!layer) return Fail(Wrap(layer.error(), "copy " + c.CopyDir));
        copy = std::move(*layer);
        // overlay lists lower directories from top to bottom, so "layer:image" puts the project
        // layer above the image.
        if (copy) lower = copy->root + ":" + image;
      }
      // For example, with r as the root, this gives
      // "lowerdir=<layer>:<image>,upperdir=<r>/upper,workdir=<r>/work".
      const std::string options =
          fmt::format("lowerdir={},upperdir={}/upper,workdir={}/work", lower, r, r);
      if (mount("overlay", merged.c_str(), "overlay", 0, options.c_str()) != 0) {
        return Fail(Errorf("overlay mount failed: {}", ErrnoText(errno)));
      }
    }
    // Recorded before reset, which clears copy.
    const bool copied_in_layer = copy.has_value();
    copy.reset();  // mounted: the next start of this project sees the layer in use
    if (!c.CopyDir.empty()) {
      auto wd = rootfs::Join(merged, c.Workdir);
      if (!wd) return Fail(wd.error());
      if (auto made = files::MkdirAll(*wd); !made) return made;
      // Without a layer the files are copied straight into merged, so they land in the upper
      // directory.
      if (!copied_in_layer) {
        if (auto copied = copyDir(c.CopyDir, merged, c.Workdir); !copied) {
          return Fail(Wrap(copied.error(), "copy " + c.CopyDir));
        }
      }
    }
    // This also runs when there is no copy directory, so a working directory named on its own
    // still exists in the root.
    if (!c.Workdir.empty()) {
      auto wd = rootfs::Join(merged, c.Workdir);
      if (!wd) return Fail(wd.error());
      if (auto made = files::MkdirAll(*wd); !made) return made;
    }
    auto init = rootfs::Join(merged, "/container_init.sh");
    if (!init) return Fail(init.error());
    // The result of chmod is ignored; an image without the script is not an error.
    if (files::Exists(*init)) (void)chmod(init->c_str(), 0755);
    if (auto done = addResolv(c, merged); !done) return done;
    if (auto done = addHosts(c, merged); !done) return done;

    c.DeviceMgr = std::make_shared<resources::DeviceManager>(merged);
    if (auto done = c.DeviceMgr->CreateAll(); !done) return done;

    auto tmp = rootfs::Join(merged, "/tmp");
    if (!tmp) return Fail(tmp.error());
    // MkdirAll's mode may be narrowed by the umask, and the directory may already exist, so chmod
    // sets 01777 again explicitly.
    if (auto made = files::MkdirAll(*tmp, 01777); !made) return made;
    (void)chmod(tmp->c_str(), 01777);

    c.UserMgr = std::make_shared<resources::UserManager>(merged);
    // The metadata comes from the image directory, not from the merged root.
    auto meta = resources::LoadImageMetadata(image);
    if (!meta) return Fail(Wrap(meta.error(), "load image metadata"));
    c.UserMgr->AddUsersFromMetadata(*meta);
    c.UserMgr->AddDefaultRoot();
    if (auto done = c.UserMgr->WriteFiles(); !done) return done;
    // In the root's own account files, as the image left them with the lines added above.
    if (!c.User.empty()) {
      // The name is looked up only after WriteFiles, so users added from the metadata can be
      // found.
      auto user = resources::LookupUser(merged, c.User);
      if (!user) return Fail(Wrap(user.error(), "image user"));
      c.UID = user->UID;
      c.GID = user->GID;
      c.Groups.assign(user->Groups.begin(), user->Groups.end());
    }

    // MountMgr is created only here, which is why addMounts must follow this line.
    c.MountMgr = std::make_shared<resources::MountManager>(merged);
    if (auto done = addMounts(c); !done) return done;
    if (auto done = c.MountMgr->MountAll(); !done) return done;
    if (auto done = writeEnvFile(c, merged); !done)
      return Fail(Wrap(done.error(), "write env file"));
    return {};
  }();
  // On failure the partial root is undone; the original error is returned unchanged.
  if (!result) abort(c);
  return result;
}

}  // namespace vesk::container

/*
 * Turns a project directory into a built container record with a registered name. Prepare reads
 * the project into a Config and checks free disk space. It then fetches the image if needed, fills
 * unset fields from the image's configuration, and makes sure the network exists and its DNS
 * server runs. Finally it checks the published ports, creates volumes and the container through
 * setup, and registers a name. The steps run in that order and stop at the first failure. Only a
 * failed name registration undoes the built container (abort).
 */
#include "container/prepare.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "api/image.h"
#include "api/image_defaults.h"
#include "api/settings.h"
#include "compose/translate.h"
#include "container/list.h"
#include "container/setup.h"
#include "container/volumes.h"
#include "identifiers/hash.h"
#include "name/registry.h"
#include "network/iptables.h"
#include "network/port_holder.h"
#include "system/disk.h"
#include "ui/spinner.h"
#include "util/files.h"
#include "veskfile/file.h"

namespace vesk::container {

namespace {

// A compose service's directory holds its service file instead of a VeskFile.
Result<veskfile::File> readProject(const std::string& projectDir) {
  // Only a directory under the compose directory is read as a service file. If that file cannot be
  // read, the same directory is parsed as a VeskFile instead.
  if (projectDir.starts_with(std::string(compose::kComposeDir) + "/")) {
    const std::string path = fmt::format("{}/{}", projectDir, compose::kServiceFile);
    if (auto text = files::Read(path)) return compose::DecodeServiceFile(*text);
  }
  return veskfile::Parse(projectDir);
}

}  // namespace

Result<Config> loadConfig(const std::string& projectDir) {
  auto file = readProject(projectDir);
  if (!file) return Fail(file.error());
  Config c;
  c.Name = file->Name;
  c.Image = file->Image;
  c.CmdPath = projectDir;
  c.OpenPorts = file->Ports;
  c.Env = file->Env;
  c.VolumeSpecs = file->Volumes;
  c.Network = file->Network;
  c.Cmd = file->Cmd;
  c.SetWorkdir = file->Workdir;
  c.CopyDir = file->CopyFrom;
  c.StopSignal = file->StopSignal;
  c.Init = file->Init;
  // "no" is what no RESTART means, and it leaves the record as it always was.
  if (file->Restart != "no") c.Restart = file->Restart;
  c.Health = file->Health;
  // Memory, CPU and pids limits, in that order.
  c.Limits = {file->MemoryLimit, file->CpuLimit, file->PidsLimit};
  c.Aliases = file->Aliases;
  c.NetworkLabels = file->NetworkLabels;
  c.User = file->User;
  c.Tmpfs = file->Tmpfs;
  return c;
}

namespace {

// A duration of the configuration in nanoseconds, 0 when unset.
std::chrono::milliseconds FromNanos(std::int64_t ns, std::chrono::milliseconds unset) {
  // Zero or negative keeps the caller's default. A positive value is cut down to whole
  // milliseconds but never below 1 ms, so 500000 ns gives 1 ms and 2500000000 ns gives 2500 ms.
  if (ns <= 0) return unset;
  return std::max(
      std::chrono::milliseconds(1),
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(ns)));
}

// The image's Healthcheck as the checker runs it; none for NONE, an empty or an unknown test.
std::optional<veskfile::HealthCheck> HealthOf(const api::ImageHealthcheck& h) {
  // A test with fewer than two entries gives no check, which covers an empty test and a lone
  // "NONE". CMD runs the remaining entries as the argument list. CMD-SHELL runs only the second
  // entry through /bin/sh -c, and any further entries are ignored.
  if (h.test.size() < 2) return std::nullopt;
  veskfile::HealthCheck check;
  if (h.test[0] == "CMD") {
    check.cmd.assign(h.test.begin() + 1, h.test.end());
  } else if (h.test[0] == "CMD-SHELL") {
    check.cmd = {"/bin/sh", "-c", h.test[1]};
  } else {
    return std::nullopt;
  }
  // Each duration and the retries keep the check's own default when the image leaves them at zero.
  check.interval = FromNanos(h.interval, check.interval);
  check.timeout = FromNanos(h.timeout, check.timeout);
  check.start = FromNanos(h.start_period, check.start);
  if (h.retries > 0) check.retries = h.retries;
  return check;
}

}  // namespace

Status applyImageDefaults(Config& config) {
  // An image without a store path has no stored configuration, and the config stays as it is.
  if (!api::StorePath(config.Image)) return {};
  auto image = api::LoadImageDefaults(config.Image);
  if (!image) return Fail(Wrap(image.error(), "image configuration"));
  // The project's values win: the image fills StopSignal only when it is 0, Health only when
  // unset, and User only when empty. An image signal that does not parse fails the whole
  // preparation.
  if (config.StopSignal == 0 && !image->stop_signal.empty()) {
    auto sig = veskfile::ParseSignal(image->stop_signal);
    if (!sig)
      return Fail(Errorf("image configuration: StopSignal {} is not a signal", image->stop_signal));
    config.StopSignal = *sig;
  }
  // HealthOf may give nothing for a test it does not run, which leaves Health unset.
  if (!config.Health && image->healthcheck) config.Health = HealthOf(*image->healthcheck);
  if (config.User.empty()) config.User = image->user;
  return {};
}

Status checkDiskSpace(Stream& out) {
  // The data directory is created first so the free-space query has a path to measure.
  if (auto made = files::MkdirAll(kDataDir); !made) {
    return Fail(Wrap(made.error(), fmt::format("create {}", kDataDir)));
  }
  auto free = system::GetFreeDiskSpace(kDataDir);
  // Space that cannot be measured only warns, and preparation goes on.
  if (!free) {
    out.Print("Warning: cannot check disk space: {}\n", free.error().message());
    return {};
  }
  if (*free < kMinFreeDisk) {
    // Free bytes are shown in MiB, rounded down: 734003200 bytes prints 700.
    return Fail(Errorf("need at least 1GB free on {} (have {} MB)", kDataDir, *free / 1048576));
  }
  return {};
}

Status ensureImage(Stream& out, const Config& config) {
  // A local image is used as it is. Otherwise the pull runs under a spinner, and its error is
  // returned unchanged.
  if (api::ImageExists(config.Image)) return {};
  out.Print("Image {} is not local, downloading {}{}:1.0\n", config.Image, api::RegistryPrefix(),
            config.Image);
  auto pulled = ui::WithSpinner(out, "Downloading image " + config.Image,
                                [&] { return api::PullImage(config.Image); });
  if (!pulled) return pulled;
  out.Print("Image {} ready\n", config.Image);
  return {};
}

Status checkNetwork(const network::NetManager& manager, Stream& out, const Config& config) {
  // An empty network name means the default network. That network is never created here: missing,
  // it is an error. Any other missing name is created with the configured labels and returns right
  // away without starting DNS. Lookup errors other than not-found are returned as they are.
  const std::string name = config.Network.empty() ? kDefaultNetwork : config.Network;
  auto net = manager.GetNetwork(name);
  if (!net && net.error().Is(network::ErrNetworkNotFound)) {
    if (name == kDefaultNetwork) return Fail(Errorf("default network {} is not ready", name));
    out.Print("Creating network {}\n", name);
    if (auto made = manager.CreateNetwork(name, config.NetworkLabels); !made) {
      return Fail(Wrap(made.error(), "create network"));
    }
    out.Print("Network {} created\n", name);
    return {};
  }
  if (!net) return Fail(net.error());
  // The record just read serves: the name and gateway the server needs never change once saved.
  if (auto started = manager.StartDNS(*net); !started) {
    return Fail(Wrap(started.error(), fmt::format("dns for {}", name)));
  }
  out.Print("Network {} ready\n", name);
  return {};
}

namespace {

// Two published ports take the same traffic: one protocol, one port, and an address in common.
bool Overlap(const veskfile::PortMapping& a, const veskfile::PortMapping& b) {
  return a.protocol == b.protocol && a.host == b.host &&
         (a.everyAddress() || b.everyAddress() || a.address == b.address);
}

bool TakesLoopback(const veskfile::PortMapping& m) {
  // Loopback is any 127.x address or the every-address form.
  return m.everyAddress() || m.address.starts_with("127.");
}

}  // namespace

Status arePortsFree(const std::vector<std::string>& ports) {
  // by points into containers, which outlives the loop and is not changed during it.
  struct Use {
    veskfile::PortMapping port;
    const Container* by;
  };
  const std::vector<Container> containers = ListContainers();
  std::vector<Use> used;
  for (const auto& c : containers) {
    for (const auto& p : c.Ports) {
      // A stored port that no longer parses is left out of the comparison.
      if (auto mapping = veskfile::ParsePort(p)) used.push_back({std::move(*mapping), &c});
    }
  }
  for (const auto& p : ports) {
    const auto mapping = veskfile::ParsePort(p);
    // Ports are checked in order, and the first invalid or taken one fails the whole check.
    if (!mapping) return Fail(Errorf("invalid port format: {}", p));
    const int host = mapping->host;
    if (!network::IsLocalAddress(mapping->address)) {
      return Fail(Errorf("host address {} is not an address of this host", mapping->address));
    }
    // Our own containers first: each holds a listener of its ports, which the look at the
    // host's sockets below would take for any program's. A later record wins, as it always did.
    for (auto it = used.rbegin(); it != used.rend(); ++it) {
      if (!Overlap(it->port, *mapping)) continue;
      if (it->by->Name.empty()) {
        return Fail(Errorf("host port {} is already used by container {}", host, it->by->ID));
      }
      return Fail(Errorf("host port {} is already used by container {} (ID {})", host, it->by->Name,
                         it->by->ID));
    }
    // A holder with a pid is named as a process. A holder without one, or a loopback-reaching TCP
    // port that IsPortFree reports busy, counts as the system's.
    const auto holder = network::FindPortHolder(mapping->address, mapping->protocol, host);
    if (holder && holder->pid > 0) {
      return Fail(Errorf("host port {} is in use by process {} (pid {})", host, holder->process,
                         holder->pid));
    }
    // What answers on 127.0.0.1 counts too, a forward of another tool's rules included.
    if (holder ||
        (mapping->protocol == "tcp" && TakesLoopback(*mapping) && !network::IsPortFree(host))) {
      return Fail(Errorf("host port {} is already in use by system", host));
    }
  }
  return {};
}

Container newContainer(const Config& config) {
  Container c;
  // Each record gets a fresh hash ID, and its root file system path is derived from it under
  // kRootsDir. Ports stay in their unparsed string form.
  c.ID = identifiers::Hash();
  c.Rootfs = fmt::format("{}/{}", kRootsDir, c.ID);
  c.Name = config.Name;
  c.Image = config.Image;
  c.CopyDir = config.CopyDir;
  c.Workdir = config.SetWorkdir;
  c.Network = config.Network.empty() ? kDefaultNetwork : config.Network;
  c.Env = config.Env;
  c.Cmd = config.Cmd;
  c.Health = config.Health;
  c.Limits = config.Limits;
  c.Aliases = config.Aliases;
  c.Tmpfs = config.Tmpfs;
  c.Ports = config.OpenPorts;
  c.CmdPath = config.CmdPath;
  c.StopSignal = config.StopSignal;
  c.Init = config.Init;
  c.Restart = config.Restart;
  c.User = config.User;
  return c;
}

Result<std::vector<Volume>> materializeVolumes(const std::vector<veskfile::Volume>& specs,
                                               const std::string& containerID) {
  std::vector<Volume> out;
  for (const auto& spec : specs) {
    Volume v;
    // An anonymous volume gets a new hash name and a path under this container's ID, so it is
    // never shared. A named volume's path depends only on its name. A bind keeps the host path and
    // has no name. ensureVolume runs for each volume in turn, and the first failure ends the loop.
    switch (spec.Kind) {
      case veskfile::VolumeKind::VolumeAnonymous:
        v.Name = identifiers::Hash();
        v.HostPath = fmt::format("{}/{}/{}", kVolumesDir, containerID, v.Name);
        break;
      case veskfile::VolumeKind::VolumeNamed:
        v.Name = spec.Name;
        v.HostPath = fmt::format("{}/{}", kVolumesDir, spec.Name);
        break;
      case veskfile::VolumeKind::VolumeBind:
        v.HostPath = spec.Host;
        break;
      default:
        return Fail(Error("unknown volume kind"));
    }
    v.ContainerPath = spec.Container;
    v.ReadOnly = spec.ReadOnly;
    if (auto ensured = ensureVolume(v.Name, v.HostPath); !ensured) return Fail(ensured.error());
    out.push_back(std::move(v));
  }
  return out;
}

Status checkVolumes(const std::vector<Volume>& volumes) {
  for (const auto& v : volumes) {
    // A host path already in use by another container fails the creation. The first one found is
    // reported.
    if (isVolumeInUse(v.HostPath)) return Fail(Errorf("volume {} is already in use", v.HostPath));
  }
  return {};
}

Result<Container> createAndSetupContainer(std::shared_ptr<network::NetManager> manager,
                                          const Config& config) {
  Container c = newContainer(config);
  auto volumes = materializeVolumes(config.VolumeSpecs, c.ID);
  if (!volumes) return Fail(volumes.error());
  c.Volumes = std::move(*volumes);
  if (auto free = checkVolumes(c.Volumes); !free) return Fail(free.error());
  // The record carries its volumes and the shared network manager before setup builds it.
  c.NetworkManager = std::move(manager);
  if (auto built = setup(c); !built) return Fail(built.error());
  return c;
}

Status checkName(Container& c) {
  if (c.Name.empty()) {
    // An unnamed container is named "vesk-" followed by the current time in nanoseconds since the
    // epoch.
    c.Name = fmt::format("vesk-{}", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
  }
  if (auto reg = name::RegisterName(c.Name, c.ID); !reg) return Fail(Wrap(reg.error(), "name"));
  return {};
}

Result<Container> Prepare(const std::string& projectDir, Stream& out) {
  // One manager is made per preparation and shared with the container record.
  auto made = network::NewNetworkManager();
  if (!made) return Fail(made.error());
  auto manager = std::make_shared<network::NetManager>(std::move(*made));
  auto config = loadConfig(projectDir);
  if (!config) return Fail(config.error());
  if (auto ok = checkDiskSpace(out); !ok) return Fail(ok.error());
  if (auto ok = ensureImage(out, *config); !ok) return Fail(ok.error());
  if (auto ok = applyImageDefaults(*config); !ok) return Fail(ok.error());
  if (auto ok = checkNetwork(*manager, out, *config); !ok) return Fail(ok.error());
  if (auto ok = checkPorts(config->OpenPorts); !ok) return Fail(ok.error());
  auto c = createAndSetupContainer(manager, *config);
  if (!c) return Fail(c.error());
  // The name is registered last, after setup has built the container. A registration failure
  // therefore has to undo the build through abort before its error is returned.
  if (auto ok = checkName(*c); !ok) {
    abort(*c);
    return Fail(ok.error());
  }
  return c;
}

}  // namespace vesk::container

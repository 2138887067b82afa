// Everything an UP request does before a container process exists: read the project file, check
// the host (disk, image, network, ports), create the record, materialise volumes, build the root
// and register the name. Progress lines go to the requester's stream.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "container/container.h"
#include "system/disk.h"
#include "util/error.h"
#include "util/stream.h"
#include "veskfile/file.h"

namespace vesk::container {

struct Config {
  std::string Image;
  std::string Name;
  std::vector<std::string> OpenPorts;
  std::string CmdPath;
  std::string SetWorkdir;
  std::string CopyDir;
  std::map<std::string, std::string> Env;
  std::string Network;
  std::vector<veskfile::Volume> VolumeSpecs;
  std::vector<std::string> Cmd;
  int StopSignal = 0;
  bool Init = false;
  std::string Restart;
  std::optional<veskfile::HealthCheck> Health;
  std::string User;  // the file's, else the image's; empty: root
  cgroup::Limits Limits;
  std::vector<std::string> Aliases;
  std::vector<std::string> Tmpfs;
  std::map<std::string, std::string> NetworkLabels;
};

/// Applies what the image's configuration asks for where the VeskFile says nothing: its stop
/// signal, its health check, its user (api/image_defaults.h).
Status applyImageDefaults(Config& config);

inline constexpr std::uint64_t kMinFreeDisk = system::kContainerMinFree;
inline constexpr const char* kDataDir = "/var/lib/vesk";

Result<Config> loadConfig(const std::string& projectDir);
Status checkDiskSpace(Stream& out);
Status ensureImage(Stream& out, const Config& config);
Status checkNetwork(const network::NetManager& manager, Stream& out, const Config& config);
Status arePortsFree(const std::vector<std::string>& ports);
inline Status checkPorts(const std::vector<std::string>& ports) {
  return arePortsFree(ports);
}
Container newContainer(const Config& config);
Result<std::vector<Volume>> materializeVolumes(const std::vector<veskfile::Volume>& specs,
                                               const std::string& containerID);
Status checkVolumes(const std::vector<Volume>& volumes);
Result<Container> createAndSetupContainer(std::shared_ptr<network::NetManager> manager,
                                          const Config& config);
Status checkName(Container& c);

/// The whole preparation sequence; on success the container is ready to start.
Result<Container> Prepare(const std::string& projectDir, Stream& out);

}  // namespace vesk::container

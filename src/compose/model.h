// The normalised model of a compose project: every short form read into its long one, sizes in
// bytes, CPU counts as numbers, lists of KEY=VALUE as maps, and the project's networks and volumes
// under their full names `<project>_<name>`. The orchestration reads only this, never the YAML.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vesk::compose {

struct Port {
  std::string mode = "ingress";
  std::string host_ip{};  // empty: every address
  int target = 0;
  std::string published{};  // empty: none
  std::string protocol = "tcp";

  bool operator==(const Port&) const = default;
};

struct Mount {
  std::string type{};  // "bind", "volume" or "tmpfs"
  std::string source{};
  std::string target{};
  bool read_only = false;
  bool nocopy = false;                     // volume
  std::optional<std::int64_t> size{};      // tmpfs, bytes
  std::optional<bool> create_host_path{};  // bind

  bool operator==(const Mount&) const = default;
};

struct Dependency {
  std::string condition = "service_started";
  bool required = true;

  bool operator==(const Dependency&) const = default;
};

struct Health {
  std::vector<std::string> test{};                             // CMD..., CMD-SHELL, NONE
  std::optional<std::string> interval, timeout, start_period;  // Go duration texts
  std::optional<int> retries{};
  bool disable = false;

  bool operator==(const Health&) const = default;
};

struct Build {
  std::string context{};
  std::string dockerfile{};
  std::map<std::string, std::string> args{};
  std::string target{};

  bool operator==(const Build&) const = default;
};

struct Limits {
  std::optional<double> cpus{};
  std::optional<std::int64_t> memory{};  // bytes
  std::optional<std::int64_t> pids{};

  bool any() const { return cpus || memory || pids; }
  bool operator==(const Limits&) const = default;
};

struct ServiceNetwork {
  std::vector<std::string> aliases{};

  bool operator==(const ServiceNetwork&) const = default;
};

struct Service {
  std::string name{};
  std::optional<Build> build{};
  std::string image{};
  std::optional<std::vector<std::string>> command{}, entrypoint{};
  std::string working_dir{}, user{};
  std::map<std::string, std::optional<std::string>> environment{};  // nullopt: a name not set
  std::vector<Port> ports{};
  std::vector<Mount> volumes{};
  // Keyed by the project's short network name; nullopt when the entry has no settings.
  std::map<std::string, std::optional<ServiceNetwork>> networks{};
  std::map<std::string, Dependency> depends_on{};
  std::optional<Health> healthcheck{};
  std::string restart{};
  std::optional<bool> init{};
  std::string stop_signal{};
  std::optional<std::string> stop_grace_period{};
  Limits limits{};  // deploy.resources.limits
  std::optional<std::int64_t> mem_limit{};
  std::optional<double> cpus{};
  std::optional<std::int64_t> pids_limit{};
  std::string container_name{};
  std::map<std::string, std::string> labels{};
  std::vector<std::string> expose{};
  std::map<std::string, std::vector<std::string>> extra_hosts{};
  std::vector<std::string> profiles{};

  bool operator==(const Service&) const = default;
};

struct NetworkDef {
  std::string name{};  // full name
  std::string driver{};
  bool external = false;
  std::map<std::string, std::string> labels{};

  bool operator==(const NetworkDef&) const = default;
};

struct VolumeDef {
  std::string name{};  // full name
  std::string driver{};
  bool external = false;
  std::map<std::string, std::string> labels{};

  bool operator==(const VolumeDef&) const = default;
};

struct Project {
  std::string name{};
  std::string workdir{};  // the directory relative paths are read against
  std::map<std::string, Service> services{};
  std::map<std::string, NetworkDef> networks{};
  std::map<std::string, VolumeDef> volumes{};
  // "services.web.secrets: not supported": keys the model has no place for, in file order.
  std::vector<std::string> unsupported{};
};

}  // namespace vesk::compose

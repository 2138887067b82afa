// The project file: package veskfile owns the "VeskFile" a project directory uses to describe its
// container. It finds the file, parses it line by line into a File record, checks and normalises
// every instruction's argument, and reports the first problem with its line number. It reads that
// one file and nothing else: host paths, images, networks and ports are taken on trust here and
// checked by the container preparation that consumes the record.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace vesk::veskfile {

/// The file's name inside a project directory.
inline constexpr std::string_view kFileName = "VeskFile";

enum VolumeKind : int {
  VolumeAnonymous = 0,
  VolumeNamed = 1,
  VolumeBind = 2,
};

// Every member has an initialiser so records can be written with designated initialisers
// naming only the fields that matter (-Wmissing-field-initializers stays quiet).
struct Volume {
  VolumeKind Kind = VolumeAnonymous;
  std::string Name{};       // VolumeNamed only
  std::string Host{};       // VolumeBind only, resolved against the project directory
  std::string Container{};  // absolute and clean
  bool ReadOnly = false;    // the container sees it read-only (a compose mount's read_only)

  bool operator==(const Volume&) const = default;
};

// HEALTHCHECK: a command the daemon runs inside the running container, as `exec` does, every
// interval. Defaults are those of the common container tools.
struct HealthCheck {
  std::chrono::milliseconds interval{30000};
  std::chrono::milliseconds timeout{30000};
  int retries = 3;                     // failures in a row that make the container unhealthy
  std::chrono::milliseconds start{0};  // failures before this much time after the start count not
  std::vector<std::string> cmd{};      // never empty once parsed

  bool operator==(const HealthCheck&) const = default;
};

struct File {
  std::string Image{};     // always set once parsed
  std::string Name{};      // empty when not given
  std::string Workdir{};   // absolute and clean, or empty
  std::string CopyFrom{};  // resolved host directory, or empty
  std::string Network{};   // empty: the default network
  std::map<std::string, std::string> Env{};
  std::vector<std::string> Ports{};  // "host:container" in plain decimal
  std::vector<std::string> Cmd{};    // arguments for the image's start script
  std::vector<Volume> Volumes{};
  int StopSignal = 0;  // STOP_SIGNAL's number; 0 when not given (the stop sends SIGTERM)
  bool Init = false;   // INIT on: process 1 stays an init that runs the script as its child
  // RESTART as written and checked: "no", "on-failure", "on-failure:N" (N >= 1), "always" or
  // "unless-stopped"; empty when not given, which means what "no" means.
  std::string Restart{};
  std::optional<HealthCheck> Health{};  // absent without a HEALTHCHECK line
  // LIMIT_MEMORY in bytes, LIMIT_CPUS in cores, LIMIT_PIDS in tasks; absent when not given.
  std::optional<std::int64_t> MemoryLimit{};
  std::optional<double> CpuLimit{};
  std::optional<std::int64_t> PidsLimit{};
  // Further names the container answers to on its network. No instruction sets them: they come
  // from a compose service (its name and aliases), which is read into this same record.
  std::vector<std::string> Aliases{};
  // The labels the network gets when the start creates it (a compose project's own networks).
  std::map<std::string, std::string> NetworkLabels{};
  // BUILD: the resolved directory whose Dockerfile `vesk up` builds USE_IMAGE from first;
  // empty when not given.
  std::string Build{};
  // The account the process runs as instead of the image's ("name", "uid", "name:group"...),
  // resolved in the container root as the image's own user is; empty: the image's. No
  // instruction sets it: a compose service's `user` does.
  std::string User{};
  // Container paths that get a fresh tmpfs of their own at each start (a compose service's
  // tmpfs volumes); nothing of them outlives the container.
  std::vector<std::string> Tmpfs{};

  bool operator==(const File&) const = default;
};

/// The host address that stands for every address of the host.
inline constexpr std::string_view kEveryAddress = "0.0.0.0";

/// A published port: connections (or datagrams) for `address`:`host` on the host reach
/// `container` inside the container.
struct PortMapping {
  int host = 0;
  int container = 0;
  std::string address{kEveryAddress};  // an IPv4 address in dotted form
  std::string protocol = "tcp";        // "tcp" or "udp"

  bool everyAddress() const { return address == kEveryAddress; }
  /// The stored form: "host:container" for TCP on every address (what records always held),
  /// with "ADDRESS:" in front for one address and "/udp" after for UDP.
  std::string Text() const;
};

/// "[ADDRESS:]HOST:CONTAINER[/tcp|/udp]", each port in 1-65535 (surrounding white space and a
/// plus sign are accepted as a decimal reader accepts them), ADDRESS an IPv4 address in dotted
/// form. The one reading of a published port: a VeskFile's OPEN_PORT and the "ports" of a saved
/// container record alike, so a record written as "host:container" reads as it always did.
/// Whether the address is one of this host's is for the preparation to say.
Result<PortMapping> ParsePort(std::string_view text);

/// A STOP_SIGNAL argument: a signal's name with or without "SIG" ("SIGQUIT", "quit") or its
/// number, as the signal's number.
Result<int> ParseSignal(std::string_view text);
/// The argument of HEALTHCHECK: "[interval=D] [timeout=D] [retries=N] [start=D] [JSON array]",
/// durations as 200ms, 30s, 1.5m or 1h.
Result<HealthCheck> ParseHealthCheck(std::string_view arg);

/// A LIMIT_MEMORY argument: a whole number of bytes, or with k, m or g (powers of 1024, either
/// case) after it; at least 1 MiB, as a smaller limit kills any process at its start.
Result<std::int64_t> ParseMemory(std::string_view text);

/// Reads <dir>/VeskFile and parses it.
Result<File> Parse(const std::string& dir);

/// Parses the text of a VeskFile; `dir` is the project directory host paths are resolved against.
Result<File> ParseString(const std::string& dir, std::string_view content);

}  // namespace vesk::veskfile

// Package kube turns projects into Kubernetes documents. Its centre is a service description of
// its own, independent of any project format: an adapter fills it from a VeskFile project
// (veskfile_adapter.h) and, later, from a compose project, and manifests.h writes it out as a
// Deployment, a Service for its published ports and a PersistentVolumeClaim per named volume.
// project.h is the KUBE_GENERATE request: it bakes a project's image (its base image's tree with
// the COPY folder on top, at the working directory), pushes it under the registry prefix and
// references it by digest. Nothing here keeps state.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesk::kube {

struct Port {
  int container = 0;
  int published = 0;             // the Service's port; 0: not published
  std::string protocol = "TCP";  // "TCP" or "UDP"
};

enum class VolumeKind { kNamed, kAnonymous, kBind };

struct Volume {
  VolumeKind kind = VolumeKind::kAnonymous;
  std::string name{};    // kNamed: the volume's name
  std::string source{};  // kBind: the host path
  std::string target{};  // the mount point inside the container
  bool read_only = false;
};

/// Optional, as a project may give none of them.
struct Limits {
  std::optional<std::int64_t> memory_bytes{};
  std::optional<double> cpus{};
  std::optional<std::int64_t> pids{};  // no per-container field in a pod: carried, not written
};

struct HealthCheck {
  std::vector<std::string> command;  // run inside the container, as exec
  std::chrono::milliseconds interval{30000};
  std::chrono::milliseconds timeout{30000};
  std::chrono::milliseconds start_period{0};
  int retries = 3;
};

struct Service {
  std::string name;   // as the project names it; made a valid object name when written
  std::string image;  // a reference, by digest when pushed
  std::vector<std::pair<std::string, std::string>> env{};
  std::vector<std::string> command{};  // replaces the image's entrypoint when not empty
  std::vector<std::string> args{};     // replaces the image's command when not empty
  std::string working_dir{};
  std::vector<Port> ports{};
  Limits limits{};
  std::optional<HealthCheck> health{};
  std::optional<std::chrono::seconds> stop_grace{};
  std::vector<Volume> volumes{};
};

}  // namespace vesk::kube

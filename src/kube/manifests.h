// The Kubernetes documents of a set of services: per service a Deployment (labels and selector
// that agree, one replica, its container's image, command, env, working directory, ports,
// resources from the limits, liveness and readiness probes from the health check, the stop
// grace period), a ClusterIP Service for its published ports, and a PersistentVolumeClaim per
// named volume (one per name, shared by the services that mount it); an anonymous volume is an
// emptyDir. A bind mount has no equivalent in a cluster: it is refused, by name.
#pragma once

#include <string>
#include <vector>

#include "kube/service.h"
#include "util/error.h"
#include "util/jsondecode.h"

namespace vesk::kube {

/// What a named volume claims when the project says nothing of its size.
inline constexpr const char* kDefaultClaim = "1Gi";

struct Document {
  std::string kind;  // "Deployment", "Service", "PersistentVolumeClaim"
  std::string name;
  json::Value body;
};

/// The documents of the services in order: each service's Deployment and Service, then the
/// claims.
Result<std::vector<Document>> Manifests(const std::vector<Service>& services);

/// A memory size as a quantity ("256Mi"), a CPU count as one ("500m").
std::string MemoryQuantity(std::int64_t bytes);
std::string CpuQuantity(double cpus);

}  // namespace vesk::kube

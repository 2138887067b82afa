// Address allocation: each container's IPv4 address is the lowest free host of its network's /24,
// recorded in the network file within one NetFilesWriter, so concurrent starts never share an
// address. The network's hosts file follows after the writer has ended.
#pragma once

#include <string>
#include <vector>

#include "network/manager.h"
#include "util/error.h"

namespace vesk::network {

class IPAM {
 public:
  explicit IPAM(NetManager manager) : manager_(std::move(manager)) {}

  /// The container's address on the network; a named container also gets a hosts line.
  [[nodiscard]] Result<std::string> AllocateIP(const std::string& network,
                                               const std::string& containerID,
                                               const std::string& containerName,
                                               const std::vector<std::string>& aliases = {}) const;
  /// Forgets the container's address (saving the record even when it held none) and its hosts
  /// line.
  [[nodiscard]] Status ReleaseIP(const std::string& network, const std::string& containerID) const;

 private:
  NetManager manager_;
};

inline IPAM NewIPAM(NetManager manager) {
  return IPAM(std::move(manager));
}

}  // namespace vesk::network

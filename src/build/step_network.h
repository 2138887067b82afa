// A RUN step's place on the default network, as a container of `vesk up` has one: an address of
// vesk0 with its veth pair, made in the namespace the step's init joins and configured there
// before the step's first instruction, and the network's DNS server as the step's resolver. The
// step's tree gets the resolver through a file bound over its /etc/resolv.conf for the step only
// (a regular file, or an empty one made where there was none, which the step's result leaves
// out); an image whose /etc/resolv.conf is a link or something else keeps it and reaches the
// network by address only. The address and the pair go back when the step ends, however it ends.
// A daemon killed during a step leaves the pair to the start-up clean-up of links no container
// owns; the step's address stays allocated in the network's record (no record names its ID).
#pragma once

#include <memory>
#include <set>
#include <string>

#include "util/error.h"

namespace vesk::container {
struct Container;
}

namespace vesk::build {

class StepNetwork {
 public:
  /// Joins the default network; fails when it is not ready.
  static Result<std::unique_ptr<StepNetwork>> Join();
  ~StepNetwork();
  StepNetwork(const StepNetwork&) = delete;
  StepNetwork& operator=(const StepNetwork&) = delete;

  /// The network namespace the step's init joins.
  int netns_fd() const;
  /// Binds the resolver over root/etc/resolv.conf (root the step's merged tree, scratch a
  /// directory of the step's own for the file); what the step's result must leave out goes to
  /// skip. Undone with the tree's mount.
  Status ProvideResolver(const std::string& root, const std::string& scratch,
                         std::set<std::string>& skip) const;

 private:
  StepNetwork();
  std::unique_ptr<container::Container> c_;
  std::string gateway_, network_;
};

}  // namespace vesk::build

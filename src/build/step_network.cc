/*
 * Gives a build step a network namespace on the default network through the same container
 * networking calls a real container uses, on a private Container with a fresh hash ID. Join must
 * succeed before netns_fd or ProvideResolver are of use. The destructor runs the network clean-up
 * on the private container, including when Join fails partway. ProvideResolver points the step's
 * resolver at the network's gateway by bind-mounting a file written into the scratch directory.
 */
#include "build/step_network.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "container/container.h"
#include "container/network.h"
#include "container/record.h"
#include "identifiers/hash.h"
#include "network/manager.h"
#include "util/fd.h"
#include "util/files.h"

namespace vesk::build {

StepNetwork::StepNetwork() : c_(std::make_unique<container::Container>()) {}

StepNetwork::~StepNetwork() {
  IgnoreError(container::CleanupNetwork(*c_), "it never fails");
}

Result<std::unique_ptr<StepNetwork>> StepNetwork::Join() {
  auto made = network::NewNetworkManager();
  if (!made) return Fail(Wrap(made.error(), "network"));
  std::unique_ptr<StepNetwork> step(new StepNetwork());
  container::Container& c = *step->c_;
  c.ID = identifiers::Hash();
  c.NetworkManager = std::make_shared<network::NetManager>(std::move(*made));
  step->network_ = container::networkName(c);
  auto net = c.NetworkManager->GetNetwork(step->network_);
  // The name comes from the container helpers, so the step uses the network a container with this
  // ID would use.
  if (!net) return Fail(Errorf("default network {} is not ready", step->network_));
  if (auto started = c.NetworkManager->StartDNS(*net); !started) {
    return Fail(Wrap(started.error(), fmt::format("dns for {}", step->network_)));
  }
  step->gateway_ = net->gateway;
  // SetupNetwork then AttachNetworkAhead, in this order, make the namespace and configure it
  // before any process joins it.
  if (auto set = container::SetupNetwork(c, {}); !set) return Fail(Wrap(set.error(), "network"));
  if (auto attached = container::AttachNetworkAhead(c); !attached) {
    return Fail(Wrap(attached.error(), "network"));
  }
  return step;
}

int StepNetwork::netns_fd() const {
  return c_->Netns ? c_->Netns->get() : -1;
}

Status StepNetwork::ProvideResolver(const std::string& root, const std::string& scratch,
                                    std::set<std::string>& skip) const {
  struct stat st {};
  // A tree without an /etc directory gets no resolver, which is not an error.
  if (lstat((root + "/etc").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  const std::string target = root + "/etc/resolv.conf";
  if (lstat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(SysError("lstat", "/etc/resolv.conf", errno));
    // O_EXCL and O_NOFOLLOW make creation fail rather than follow a link placed at the path.
    Fd made(open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!made.valid()) return Fail(SysError("create", "/etc/resolv.conf", errno));
    // The empty file made here goes to skip so the step's result does not carry it into the tree.
    skip.insert("etc/resolv.conf");
  } else if (!S_ISREG(st.st_mode)) {
    return {};
  }
  const std::string own = scratch + "/resolv.conf";
  if (auto written =
          files::Write(own, fmt::format("nameserver {}\nsearch {}\n", gateway_, network_));
      !written) {
    return written;
  }
  if (mount(own.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return Fail(SysError("bind", "/etc/resolv.conf", errno));
  }
  return {};
}

}  // namespace vesk::build

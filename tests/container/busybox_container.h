// A busybox container started the way the daemon starts one, minus the network: the root built by
// setup, the real veskd as init in new namespaces, output into the container's log files.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "container/init_process.h"
#include "container/setup.h"
#include "resources/log.h"
#include "support/busybox_root.h"
#include "util/files.h"

namespace vesk::container::testing {

/// A network manager that knows the file of vesk0 (10.20.1.0/24), without bridge or rules.
inline std::shared_ptr<network::NetManager> RecordOnlyNetworks() {
  auto manager = std::make_shared<network::NetManager>();
  network::Net vesk0;
  vesk0.name = "vesk0";
  vesk0.type = vesk0.driver = "bridge";
  vesk0.subnet = "10.20.1.0/24";
  vesk0.gateway = "10.20.1.1";
  (void)files::MkdirAll(network::kNetworksDir);
  (void)manager->SaveConfig(vesk0);
  return manager;
}

inline Container BusyboxRecord(const std::string& id) {
  Container c;
  c.ID = id;
  c.Rootfs = std::string(kRootsDir) + "/" + id;
  c.Image = "busybox";
  c.NetworkManager = RecordOnlyNetworks();
  return c;
}

/// Installs the busybox image (once per sandbox) with the given start script.
inline bool InstallBusyboxImage(const std::string& script) {
  const std::string image = std::string(kImagesDir) + "/busybox";
  if (!files::Exists(image + "/bin/busybox") && !vesk::testing::MakeBusyboxRoot(image)) {
    return false;
  }
  return static_cast<bool>(files::Write(image + "/container_init.sh", "#!/bin/sh\n" + script));
}

/// Builds c's root and starts its init with the project command cmd, as the daemon does: the
/// steps taken in the clone, or (in_clone false) by the real veskd started with the init marker.
inline Result<InitProcess> StartBusybox(Container& c, const std::vector<std::string>& cmd = {},
                                        bool in_clone = true) {
  if (auto built = setup(c); !built) return Fail(built.error());
  auto log = resources::Manager::NewManager(c.ID);
  if (!log) return Fail(log.error());
  c.Cmd = cmd;
  // Straight into the file: these tests are about the init, not the output's writer.
  Fd output(
      open((resources::LogDir(c.ID) + "/output.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!output.valid()) return Fail(SysError("open", "output.log", errno));
  InitCommand ic = BuildCommand(c, output.get());
  ic.program = std::string(VESK_BIN_DIR) + "/veskd";  // a test program is not veskd
  if (!in_clone) ic.enter_root.reset();
  return InitProcess::Start(ic);
}

/// Waits (up to 5 s) until the container's output log begins with text.
inline bool WaitForOutput(const std::string& id, const std::string& text) {
  for (int i = 0; i < 1000; ++i) {
    if (files::Read(resources::LogDir(id) + "/output.log").value_or("").starts_with(text)) {
      return true;
    }
    usleep(5000);
  }
  return false;
}

}  // namespace vesk::container::testing

// podman as the common tool's oracle, inside the sandbox's namespaces: its own root and run
// directories in the test's temporary directory, tmpfs over the host's container caches (mounts
// of the sandbox's namespace only), runc and cgroupfs, and the test CA trusted for the local
// registry.
#pragma once

#include <sys/mount.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "util/files.h"
#include "util/process.h"

namespace vesk::testing {

class Podman {
 public:
  Podman(TempDir& tmp, const std::string& registry_host, const std::string& ca)
      : tmp_(tmp), certs_(tmp.Join("podman-certs/" + registry_host)) {
    EXPECT_TRUE(files::MkdirAll(certs_));
    EXPECT_TRUE(files::Write(certs_ + "/ca.crt", files::Read(ca).value()));
    EXPECT_TRUE(files::Write(tmp.Join("registries.conf"), "short-name-mode = \"disabled\"\n"));
    EXPECT_TRUE(files::Write(
        tmp.Join("containers.conf"),
        // Limits a container may have without raising a hard limit, which root here cannot.
        "[containers]\ndefault_ulimits = [\"nofile=1024:1024\", \"nproc=4096:4096\"]\n"
        "[engine]\nevents_logger = \"none\"\n[network]\nnetwork_backend = \"netavark\"\n"));
    for (const char* dir : {"/var/tmp", "/var/lib/containers"}) {
      if (files::Exists(dir)) {
        EXPECT_EQ(mount("podman-test", dir, "tmpfs", 0, nullptr), 0) << dir;
      }
    }
  }

  /// Where the CA for the registry is, for --cert-dir.
  const std::string& CertDir() const { return certs_; }

  /// podman's output, or "FAILED " and its output.
  std::string Run(std::vector<std::string> args) const {
    process::Command cmd;
    cmd.argv = {"env",
                "-u",
                "DOCKER_CONFIG",
                "TMPDIR=" + tmp_.path(),
                "CONTAINERS_CONF=" + tmp_.Join("containers.conf"),
                "CONTAINERS_REGISTRIES_CONF=" + tmp_.Join("registries.conf"),
                "podman",
                "--root",
                tmp_.Join("podman-root"),
                "--runroot",
                tmp_.Join("podman-run"),
                "--runtime",
                "runc",
                "--cgroup-manager",
                "cgroupfs",
                "--events-backend",
                "none"};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.capture = process::Capture::kCombined;
    cmd.timeout = std::chrono::seconds(90);
    auto done = process::Run(cmd);
    if (!done) return "ERR " + done.error().message();
    return done->ok() ? done->out : "FAILED " + done->out;
  }

 private:
  TempDir& tmp_;
  std::string certs_;
};

}  // namespace vesk::testing

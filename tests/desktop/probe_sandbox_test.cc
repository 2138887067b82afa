// The machine probe's inspect script under /bin/sh, against program folders this namespace lays
// out itself: whatever the host has installed in /usr/local/bin stays out of sight.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>

#include "desktop/probe.h"
#include "util/files.h"
#include "util/process.h"

namespace vesk::desktop {
namespace {

Probe RunInspect(std::string& out) {
  process::Command cmd;
  cmd.argv = {"/bin/sh", "-c", std::string(kInspectScript)};
  const auto done = process::Run(cmd);
  EXPECT_TRUE(done && done->exit_code == 0) << (done ? done->err : done.error().message());
  Probe p;
  if (!done) return p;
  out = done->out;
  parseInspect(out, p);
  return p;
}

TEST(InspectScript, SeesTheProgramsOfTheDistribution) {
  ASSERT_STREQ(std::getenv("VESK_SANDBOXED"), "1") << "run through tests/harness/sandbox";
  ASSERT_EQ(mount("vesk-probe-bin", "/usr/local/bin", "tmpfs", 0, "mode=0755"), 0);

  // This host is no Vesk distribution: no alpine-release, no marker, no programs.
  std::string out;
  Probe bare = RunInspect(out);
  EXPECT_FALSE(bare.HasCLI);
  EXPECT_FALSE(bare.HasDaemon);
  EXPECT_TRUE(out.starts_with("ALPINE:")) << out;
  EXPECT_NE(out.find("\nMARKER:"), std::string::npos) << out;
  for (const auto& m : bare.MissingCmds) {
    EXPECT_TRUE(m == "iptables" || m == "ip" || m == "nsenter" || m == "umount" || m == "ping")
        << m;
  }

  // A file that cannot be run is no program; both programs installed are seen.
  ASSERT_TRUE(files::Write("/usr/local/bin/vesk", "#!/bin/sh\n"));
  ASSERT_EQ(chmod("/usr/local/bin/vesk", 0644), 0);
  EXPECT_FALSE(RunInspect(out).HasCLI);
  ASSERT_EQ(chmod("/usr/local/bin/vesk", 0755), 0);
  ASSERT_TRUE(files::Write("/usr/local/bin/veskd", "#!/bin/sh\n"));
  ASSERT_EQ(chmod("/usr/local/bin/veskd", 0755), 0);
  const Probe installed = RunInspect(out);
  EXPECT_TRUE(installed.HasCLI);
  EXPECT_TRUE(installed.HasDaemon);
}

}  // namespace
}  // namespace vesk::desktop

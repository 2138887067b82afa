// The cgroups line against fake trees: which version, and what the daemon's part of it lacks.
#include <gtest/gtest.h>

#include "doctor/checks.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace vesk::doctor {
namespace {

// Each case builds a fake cgroup tree in a fresh temporary directory, plus a fake cgroup file for
// the daemon, then compares the level, the detail and the fix that CheckCgroups reports.
TEST(CheckCgroups, TellsTheVersionAndWhatIsMissing) {
  const struct {
    std::string name;
    // Paths are relative to the tree root. Empty content is enough where only the file's presence
    // matters.
    std::vector<std::pair<std::string, std::string>> files;  // below the tree: content
    // The text uses the /proc cgroup line format "ID:controllers:path". v1 lines name their
    // controller. The v2 line has ID 0 and an empty controller field, and its path selects the
    // sub-tree whose cgroup.controllers the case writes.
    std::string self;                                        // the daemon's /proc/PID/cgroup
    Level level;
    // Compared whole, so it must match the report's wording exactly.
    std::string detail;
    // TREE stands for the temporary tree's path and is replaced before the comparison. An empty
    // fix means the check offers none.
    std::string fix;
  } cases[] = {
      {"v1 with every controller",
       {{"memory/cgroup.procs", ""},
        {"cpu/cgroup.procs", ""},
        {"cpuacct/cgroup.procs", ""},
        {"pids/cgroup.procs", ""},
        {"blkio/cgroup.procs", ""}},
       "4:memory:/a\n1:cpu:/\n2:cpuacct:/\n8:pids:/\n7:blkio:/\n0::/\n",
       Level::kOK,
       "v1: memory, cpu, cpuacct, pids, blkio",
       ""},
      {"v1 without pids",
       {{"memory/cgroup.procs", ""},
        {"cpu/cgroup.procs", ""},
        {"cpuacct/cgroup.procs", ""},
        {"blkio/cgroup.procs", ""}},
       "4:memory:/\n1:cpu:/\n2:cpuacct:/\n7:blkio:/\n",
       Level::kWarn,
       "v1 without pids: limits that need them cannot be set",
       "mount the missing hierarchies under TREE"},
      {"v2 with a full delegation",
       {{"cgroup.controllers", "cpuset cpu io memory pids\n"},
        {"system.slice/veskd.service/cgroup.controllers", "cpu io memory pids\n"}},
       "0::/system.slice/veskd.service/veskd\n",
       Level::kOK,
       "v2: memory, cpu, pids, io",
       ""},
      // The tree has them all, but the service's part was given memory and pids only.
      {"v2 without delegation",
       {{"cgroup.controllers", "cpuset cpu io memory pids\n"},
        {"system.slice/veskd.service/cgroup.controllers", "memory pids\n"}},
       "0::/system.slice/veskd.service\n",
       Level::kWarn,
       "v2 without cpu, io: limits that need them cannot be set",
       "enable them in the parents' cgroup.subtree_control (systemd: Delegate=yes)"},
      {"none",
       {},
       "0::/\n",
       Level::kWarn,
       "no cgroup v1 or v2 controllers: containers run without limits",
       "mount the cgroup file system at TREE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // The "none" case writes no files, so its tree stays an empty directory.
    const std::string tree = dir.path() + "/cgroup";
    ASSERT_TRUE(files::MkdirAll(tree));
    for (const auto& [file, text] : c.files) {
      const std::string path = tree + "/" + file;
      // Parents come from the path up to its last slash. For example,
      // "system.slice/veskd.service/cgroup.controllers" creates tree/system.slice/veskd.service
      // first.
      ASSERT_TRUE(files::MkdirAll(path.substr(0, path.rfind('/'))));
      ASSERT_TRUE(files::Write(path, text));
    }
    // The pid only names the directory under the fake proc root where the case's cgroup text is
    // placed. Settings.proc and daemon_pid below point the check at it.
    ASSERT_TRUE(files::MkdirAll(dir.path() + "/proc/77"));
    ASSERT_TRUE(files::Write(dir.path() + "/proc/77/cgroup", c.self));
    Context ctx;
    ctx.settings.proc = dir.path() + "/proc";
    ctx.settings.cgroup_root = tree;
    ctx.daemon_pid = 77;
    const Check check = CheckCgroups(ctx);
    EXPECT_EQ(check.level, c.level);
    EXPECT_EQ(check.name, "cgroups");
    EXPECT_EQ(check.detail, c.detail);
    std::string fix = c.fix;
    // Only the first TREE is replaced; 4 is the length of "TREE".
    if (const auto at = fix.find("TREE"); at != std::string::npos) fix.replace(at, 4, tree);
    EXPECT_EQ(check.fix, fix);
  }
}

}  // namespace
}  // namespace vesk::doctor

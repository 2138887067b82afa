// The cgroup layout, limits and readings against directories laid out as the kernel lays out
// /sys/fs/cgroup, for v1 (one hierarchy per controller) and v2 (one tree).
#include <gtest/gtest.h>

#include <cstdlib>

#include "cgroup/cgroup.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace vesk::cgroup {
namespace {

using testing::TempDir;

void Touch(const std::string& path, const std::string& text = "") {
  ASSERT_TRUE(files::MkdirAll(path.substr(0, path.rfind('/'))));
  ASSERT_TRUE(files::Write(path, text));
}

// A v1 tree with the hierarchies named, each with its root's cgroup.procs, and a cgroup2 mount
// at unified offering nothing, as on a hybrid host.
void V1Tree(const std::string& root, std::initializer_list<const char*> controllers) {
  for (const char* c : controllers)
    Touch(root + "/" + c + "/cgroup.procs");
  Touch(root + "/unified/cgroup.controllers", "hugetlb\n");
}

// The files the kernel makes in a new group, which the fake tree must have beforehand.
void GroupFilesV1(const std::string& root, const std::string& own, const std::string& id) {
  const std::string g = "/vesk/" + id;
  for (const char* f : {"memory.limit_in_bytes", "memory.memsw.limit_in_bytes", "cgroup.procs"})
    Touch(root + "/memory" + own + g + "/" + f);
  for (const char* f : {"cpu.cfs_period_us", "cpu.cfs_quota_us", "cgroup.procs"})
    Touch(root + "/cpu" + own + g + "/" + f);
  for (const char* f : {"pids.max", "cgroup.procs"})
    Touch(root + "/pids" + own + g + "/" + f);
}

TEST(Detect, FindsTheVersionAndPutsGroupsBesideTheDaemon) {
  const struct {
    std::string name;
    std::string controllers;  // v2 root's cgroup.controllers; empty: a v1 tree
    std::string self;
    std::string parent;
    Version version;
    std::string base;  // of memory, below the mount root
    std::vector<std::string> missing;
  } cases[] = {
      {"v2 under a service",
       "cpuset cpu io memory hugetlb pids\n",
       "0::/system.slice/veskd.service\n",
       "",
       Version::kV2,
       "/system.slice/veskd.service",
       {}},
      // A daemon started again from its leaf makes its groups where the earlier one did.
      {"v2 from the daemon's leaf",
       "cpu io memory pids\n",
       "0::/system.slice/veskd.service/veskd\n",
       "",
       Version::kV2,
       "/system.slice/veskd.service",
       {}},
      {"v2 at the root", "memory pids\n", "0::/\n", "", Version::kV2, "", {"cpu", "io"}},
      {"v2 below a parent",
       "cpu io memory pids\n",
       "0::/user.slice\n",
       "/test/daemon",
       Version::kV2,
       "/test/daemon",
       {}},
      {"v1 as on a hybrid host",
       "",
       "9:name=systemd:/\n8:pids:/\n4:memory:/api/x\n1:cpu:/\n"
       "2:cpuacct:/\n7:blkio:/\n0::/\n",
       "",
       Version::kV1,
       "/memory/api/x",
       {}},
      {"v1 below a parent",
       "",
       "8:pids:/\n4:memory:/api/x\n1:cpu,cpuacct:/\n7:blkio:/\n0::/\n",
       "/t",
       Version::kV1,
       "/memory/t",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tree;
    if (c.controllers.empty()) {
      V1Tree(tree.path(), {"memory", "cpu", "cpuacct", "pids", "blkio"});
    } else {
      Touch(tree.path() + "/cgroup.controllers", c.controllers);
    }
    const Layout l = Detect(tree.path(), c.self, c.parent);
    EXPECT_EQ(l.version, c.version);
    EXPECT_EQ(l.missing, c.missing);
    EXPECT_EQ(l.GroupDir("memory", "1-2"), tree.path() + c.base + "/vesk/1-2");
  }
}

TEST(Detect, TellsWhatIsMissing) {
  TempDir none;
  const Layout empty = Detect(none.path(), "0::/\n");
  EXPECT_EQ(empty.version, Version::kNone);
  EXPECT_EQ(empty.missing, (std::vector<std::string>{"memory", "cpu", "cpuacct", "pids", "blkio"}));
  EXPECT_FALSE(empty.has("memory"));

  // A hierarchy that is mounted but does not count the process (no line for it) is not used.
  TempDir partial;
  V1Tree(partial.path(), {"memory", "cpu", "cpuacct", "pids"});
  const Layout l = Detect(partial.path(), "4:memory:/\n1:cpu:/\n2:cpuacct:/\n0::/\n");
  EXPECT_EQ(l.version, Version::kV1);
  EXPECT_EQ(l.missing, (std::vector<std::string>{"pids", "blkio"}));
  EXPECT_TRUE(l.GroupDir("pids", "1-2").empty());
}

TEST(Create, WritesEachLimitWhereTheVersionKeepsIt) {
  const Limits all{.memory = 64LL << 20, .cpus = 1.5, .pids = 256};
  const struct {
    std::string name;
    Limits limits;
    std::vector<std::pair<std::string, std::string>> v1, v2;  // file below the group: content
  } cases[] = {
      {"every limit",
       all,
       {{"memory/vesk/1-2/memory.limit_in_bytes", "67108864"},
        {"memory/vesk/1-2/memory.memsw.limit_in_bytes", "67108864"},
        {"cpu/vesk/1-2/cpu.cfs_period_us", "100000"},
        {"cpu/vesk/1-2/cpu.cfs_quota_us", "150000"},
        {"pids/vesk/1-2/pids.max", "256"}},
       {{"vesk/1-2/memory.max", "67108864"},
        {"vesk/1-2/memory.swap.max", "0"},
        {"vesk/1-2/cpu.max", "150000 100000"},
        {"vesk/1-2/pids.max", "256"}}},
      // Without LIMIT_PIDS the default applies; memory and CPU stay unlimited.
      {"none given",
       {},
       {{"memory/vesk/1-2/memory.limit_in_bytes", ""},
        {"cpu/vesk/1-2/cpu.cfs_quota_us", ""},
        {"pids/vesk/1-2/pids.max", "4096"}},
       {{"vesk/1-2/memory.max", ""}, {"vesk/1-2/cpu.max", ""}, {"vesk/1-2/pids.max", "4096"}}},
      {"a tiny CPU share", {.cpus = 0.001}, {{"cpu/vesk/1-2/cpu.cfs_quota_us", "1000"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir v1;
    V1Tree(v1.path(), {"memory", "cpu", "pids"});
    GroupFilesV1(v1.path(), "", "1-2");
    const Layout l1 = Detect(v1.path(), "4:memory:/\n1:cpu:/\n8:pids:/\n");
    ASSERT_TRUE(Create(l1, "1-2", c.limits));
    for (const auto& [file, text] : c.v1)
      EXPECT_EQ(files::Read(v1.path() + "/" + file).value(), text) << file;

    TempDir v2;
    Touch(v2.path() + "/cgroup.controllers", "cpu io memory pids\n");
    for (const char* f : {"memory.max", "memory.swap.max", "cpu.max", "pids.max", "cgroup.procs"})
      Touch(v2.path() + "/vesk/1-2/" + f);
    const Layout l2 = Detect(v2.path(), "0::/\n");
    ASSERT_TRUE(Create(l2, "1-2", c.limits));
    for (const auto& [file, text] : c.v2)
      EXPECT_EQ(files::Read(v2.path() + "/" + file).value(), text) << file;
  }
}

TEST(Create, ALimitThatCannotBeSetFailsAndLeavesNoGroup) {
  TempDir tree;
  V1Tree(tree.path(), {"memory", "cpu", "pids"});
  GroupFilesV1(tree.path(), "", "1-2");
  std::remove((tree.path() + "/cpu/vesk/1-2/cpu.cfs_quota_us").c_str());
  const Layout l = Detect(tree.path(), "4:memory:/\n1:cpu:/\n8:pids:/\n");
  const Status made = Create(l, "1-2", {.cpus = 0.5});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(),
            "set cpu limit: write " + tree.path() +
                "/cpu/vesk/1-2/cpu.cfs_quota_us: no such file or directory");
  for (const char* c : {"memory", "cpu", "pids"})
    EXPECT_FALSE(files::Exists(tree.path() + "/" + c + "/vesk/1-2")) << c;

  // A limit asked for where the controller is missing fails; the default pids limit does not.
  TempDir bare;
  V1Tree(bare.path(), {"memory"});
  Touch(bare.path() + "/memory/vesk/3-4/memory.limit_in_bytes");
  const Layout memory_only = Detect(bare.path(), "4:memory:/\n");
  EXPECT_TRUE(Create(memory_only, "3-4", {}));
  const Status pids = Create(memory_only, "3-4", {.pids = 9});
  ASSERT_FALSE(pids);
  EXPECT_EQ(pids.error().message(), "set pids limit: no pids controller");
  // No tree at all: a container runs, but not with limits it asked for.
  TempDir none;
  const Layout nothing = Detect(none.path(), "");
  EXPECT_TRUE(Create(nothing, "5-6", {}));
  EXPECT_FALSE(Create(nothing, "5-6", {.memory = 1 << 20}));
}

TEST(Read, TellsUseFromEitherVersionsFiles) {
  TempDir v1;
  V1Tree(v1.path(), {"memory", "cpuacct", "pids", "blkio"});
  const std::string g = "/vesk/1-2/";
  Touch(v1.path() + "/cpuacct" + g + "cpuacct.usage", "2500000000\n");
  Touch(v1.path() + "/memory" + g + "memory.usage_in_bytes", "10485760\n");
  Touch(v1.path() + "/memory" + g + "memory.stat", "cache 9\ntotal_inactive_file 2097152\n");
  Touch(v1.path() + "/memory" + g + "memory.limit_in_bytes", "9223372036854771712\n");
  Touch(v1.path() + "/memory" + g + "memory.oom_control",
        "oom_kill_disable 0\nunder_oom 0\noom_kill 2\n");
  Touch(v1.path() + "/pids" + g + "pids.current", "7\n");
  Touch(v1.path() + "/blkio" + g + "blkio.throttle.io_service_bytes",
        "8:0 Read 4096\n8:0 Write 8192\n8:0 Total 12288\n8:16 Read 1\nTotal 12289\n");
  const Usage u1 = Read(Detect(v1.path(), "4:memory:/\n2:cpuacct:/\n8:pids:/\n7:blkio:/\n"), "1-2");
  EXPECT_EQ(u1.cpu_ns, 2500000000U);
  EXPECT_EQ(u1.memory, 8U << 20);
  EXPECT_EQ(u1.memory_limit, std::nullopt);  // v1's "unlimited"
  EXPECT_EQ(u1.oom_kills, 2U);
  EXPECT_EQ(u1.pids, 7U);
  EXPECT_EQ(u1.io_read, 4097U);
  EXPECT_EQ(u1.io_write, 8192U);

  TempDir v2;
  Touch(v2.path() + "/cgroup.controllers", "cpu io memory pids\n");
  Touch(v2.path() + g + "cpu.stat", "usage_usec 1500\nuser_usec 1000\n");
  Touch(v2.path() + g + "memory.current", "4096\n");
  Touch(v2.path() + g + "memory.stat", "anon 4096\ninactive_file 0\n");
  Touch(v2.path() + g + "memory.max", "16777216\n");
  Touch(v2.path() + g + "memory.events", "low 0\nhigh 0\nmax 5\noom 1\noom_kill 1\n");
  Touch(v2.path() + g + "io.stat",
        "8:0 rbytes=100 wbytes=200 rios=1 wios=2\n"
        "8:16 rbytes=1 wbytes=2 rios=1 wios=1\n");
  const Usage u2 = Read(Detect(v2.path(), "0::/\n"), "1-2");
  EXPECT_EQ(u2.cpu_ns, 1500000U);
  EXPECT_EQ(u2.memory, 4096U);
  EXPECT_EQ(u2.memory_limit, 16777216U);
  EXPECT_EQ(u2.oom_kills, 1U);
  EXPECT_EQ(u2.pids, std::nullopt);
  EXPECT_EQ(u2.io_read, 101U);
  EXPECT_EQ(u2.io_write, 202U);

  // "max" is no limit; a group that is gone reads as nothing at all.
  Touch(v2.path() + g + "memory.max", "max\n");
  EXPECT_EQ(Read(Detect(v2.path(), "0::/\n"), "1-2").memory_limit, std::nullopt);
  const Usage gone = Read(Detect(v2.path(), "0::/\n"), "9-9");
  EXPECT_EQ(gone.cpu_ns, std::nullopt);
  EXPECT_EQ(gone.oom_kills, 0U);
}

TEST(Remove, TakesEveryHierarchysGroupAndOnlyPlainIDs) {
  TempDir tree;
  V1Tree(tree.path(), {"memory", "cpu", "pids"});
  GroupFilesV1(tree.path(), "/own", "1-2");
  GroupFilesV1(tree.path(), "/own", "3-4");
  const Layout l = Detect(tree.path(), "4:memory:/own\n1:cpu:/own\n8:pids:/own\n");
  auto ids = ListGroups(l);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"1-2", "3-4"}));
  for (const char* bad : {"..", ".", "", "1-2/.."})
    EXPECT_TRUE(Remove(l, bad)) << bad;
  EXPECT_TRUE(files::Exists(tree.path() + "/memory/own/vesk/1-2"));
  EXPECT_TRUE(Remove(l, "1-2"));
  for (const char* c : {"memory", "cpu", "pids"})
    EXPECT_FALSE(files::Exists(tree.path() + "/" + c + "/own/vesk/1-2")) << c;
  EXPECT_EQ(ListGroups(l), (std::vector<std::string>{"3-4"}));
  EXPECT_TRUE(Remove(l, "1-2"));  // nothing left to remove
}

TEST(SettleDaemon, MovesTheDaemonIntoItsLeafAndHandsControllersOnOnlyOnV2) {
  // v2: the daemon writes itself into <base>/veskd, and its groups' parent exists.
  TempDir v2;
  Touch(v2.path() + "/cgroup.controllers", "cpu io memory pids\n");
  const std::string base = v2.path() + "/system.slice/veskd.service";
  Touch(base + "/cgroup.subtree_control");
  Touch(base + "/veskd/cgroup.procs");
  Touch(base + "/vesk/cgroup.subtree_control");
  const Layout l = Detect(v2.path(), "0::/system.slice/veskd.service\n");
  ASSERT_TRUE(SettleDaemon(l));
  EXPECT_EQ(files::Read(base + "/veskd/cgroup.procs").value(), "0");
  // Each controller in a write of its own (one refused must not keep the others off): the fake
  // file, written over from its start each time, begins with the last one, "+io".
  EXPECT_TRUE(files::Read(base + "/cgroup.subtree_control").value().starts_with("+io"));
  EXPECT_TRUE(files::Read(base + "/vesk/cgroup.subtree_control").value().starts_with("+io"));
  // A leaf that cannot be entered is the start's warning.
  std::remove((base + "/veskd/cgroup.procs").c_str());
  const Status refused = SettleDaemon(l);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "move the daemon into its own cgroup: write " + base +
                                           "/veskd/cgroup.procs: no such file or directory");

  // A parent given apart (the service's unit names one outside its own cgroup, which a restart
  // of the service must be able to enter): the daemon stays where it is, the parent is made.
  TempDir apart;
  Touch(apart.path() + "/cgroup.controllers", "cpu io memory pids\n");
  Touch(apart.path() + "/system.slice/veskd.service/cgroup.procs");
  const Layout beside =
      Detect(apart.path(), "0::/system.slice/veskd.service\n", "/system.slice/vesk");
  ASSERT_TRUE(SettleDaemon(beside));
  EXPECT_FALSE(files::Exists(apart.path() + "/system.slice/veskd.service/veskd"));
  EXPECT_FALSE(files::Exists(apart.path() + "/system.slice/vesk/veskd"));
  EXPECT_TRUE(files::Exists(apart.path() + "/system.slice/vesk/vesk"));
  EXPECT_EQ(beside.GroupDir("", "1-2"), apart.path() + "/system.slice/vesk/vesk/1-2");

  // v1: nothing moves; each hierarchy's groups go below the daemon's own cgroup.
  TempDir v1;
  V1Tree(v1.path(), {"memory"});
  ASSERT_TRUE(SettleDaemon(Detect(v1.path(), "4:memory:/a\n")));
  EXPECT_FALSE(files::Exists(v1.path() + "/memory/a/veskd"));
}

TEST(DefaultPidsLimit, ComesFromTheSettingWhenItIsAPositiveNumber) {
  const struct {
    const char* value;
    std::int64_t limit;
  } cases[] = {{nullptr, 4096}, {"", 4096},    {"64", 64},   {"0", 4096},
               {"-5", 4096},    {"12x", 4096}, {"max", 4096}};
  for (const auto& c : cases) {
    if (c.value) {
      setenv("VESK_PIDS_LIMIT", c.value, 1);
    } else {
      unsetenv("VESK_PIDS_LIMIT");
    }
    EXPECT_EQ(DefaultPidsLimit(), c.limit) << (c.value ? c.value : "unset");
  }
  unsetenv("VESK_PIDS_LIMIT");
}

TEST(FormatBytes, BinaryUnitsWithOneDecimalWhenNotWhole) {
  const std::pair<std::uint64_t, const char*> cases[] = {{0, "0 B"},
                                                         {1023, "1023 B"},
                                                         {1024, "1 KiB"},
                                                         {1536, "1.5 KiB"},
                                                         {64ULL << 20, "64 MiB"},
                                                         {(3ULL << 30) / 2, "1.5 GiB"},
                                                         {5ULL << 40, "5 TiB"},
                                                         {(64ULL << 20) + 1, "64.0 MiB"}};
  for (const auto& [bytes, text] : cases)
    EXPECT_EQ(FormatBytes(bytes), text) << bytes;
}

}  // namespace
}  // namespace vesk::cgroup

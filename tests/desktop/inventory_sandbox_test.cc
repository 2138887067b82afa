// The inventory script against the Linux side as it really lays out its state: records,
// registries and network files written by the project's own code and by a running veskd, read
// back by the very same script under /bin/sh.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "container/container.h"
#include "container/record.h"
#include "desktop/inventory.h"
#include "identifiers/hash.h"
#include "network/manager.h"
#include "support/busybox_root.h"
#include "support/temp_dir.h"
#include "support/veskd_process.h"
#include "util/files.h"
#include "util/process.h"
#include "volume/registry.h"

namespace vesk::desktop {
namespace {

using Args = std::vector<std::string>;

std::string Output(std::string_view script) {
  process::Command cmd;
  cmd.argv = {"/bin/sh", "-c", std::string(script)};
  cmd.capture = process::Capture::kCombined;  // as wsl.exe hands it over
  cmd.timeout = std::chrono::seconds(20);
  const auto done = process::Run(cmd);
  EXPECT_TRUE(done && done->ok()) << (done ? done->out : done.error().message());
  return done ? done->out : "";
}

// One reading as the app makes it: the inventory script, then the state script.
Inventory RunScript() {
  Inventory inv = ParseInventory(Output(kInventoryScript));
  AddInventoryState(inv, Output(kInventoryStateScript));
  return inv;
}

std::vector<std::string> SectionLines(std::string_view out) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = std::min(out.find('\n', at), out.size());
    if (out.substr(at, 2) == "@@") lines.emplace_back(out.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

template <typename T, typename F>
const T* Find(const std::vector<T>& list, F match) {
  const auto it = std::find_if(list.begin(), list.end(), match);
  return it == list.end() ? nullptr : &*it;
}

class InventoryRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_STREQ(std::getenv("VESK_SANDBOXED"), "1") << "runs only inside the test sandbox";
  }
};

TEST_F(InventoryRoundTrip, NothingYetGivesFourEmptyLists) {
  EXPECT_EQ(SectionLines(Output(kInventoryScript)),
            (Args{"@@CONTAINERS", "@@IMAGES", "@@VOLUMES", "@@NETWORKS"}));
  EXPECT_EQ(SectionLines(Output(kInventoryStateScript)), (Args{"@@HEALTH", "@@ENDED", "@@USAGE"}));
  const Inventory inv = RunScript();
  EXPECT_TRUE(inv.Containers.empty());
  EXPECT_TRUE(inv.Images.empty());
  EXPECT_TRUE(inv.Volumes.empty());
  EXPECT_TRUE(inv.Networks.empty());
}

TEST_F(InventoryRoundTrip, StateOfTheDaemonAndTheRuntimeReadsBack) {
  testing::VeskdProcess daemon;
  ASSERT_TRUE(daemon.Start());
  // The daemon's start-up makes vesk0 once the network start-up is wired in; until then the
  // test writes the same record the way the network manager does.
  const network::NetManager networks;
  if (!networks.NetworkExists("vesk0")) {
    network::Net vesk0;
    vesk0.name = "vesk0";
    vesk0.id = "vesk-net-0";
    vesk0.type = vesk0.driver = "bridge";
    vesk0.created = network::NowCreated();
    vesk0.subnet = "10.20.1.0/24";
    vesk0.gateway = "10.20.1.1";
    ASSERT_TRUE(files::MkdirAll(network::kNetworksDir));
    ASSERT_TRUE(networks.SaveConfig(vesk0));
  }

  // Volumes through the registry, one deleted again through the real client and daemon.
  ASSERT_TRUE(volume::RegisterVolume("data", "/var/lib/vesk/volumes/data"));
  ASSERT_TRUE(volume::RegisterVolume("", "/srv/project"));
  ASSERT_TRUE(volume::RegisterVolume("scratch", "/var/lib/vesk/volumes/scratch"));
  ASSERT_TRUE(files::MkdirAll("/var/lib/vesk/volumes/scratch"));
  const auto deleted =
      testing::RunProgram(testing::kVesk, {"volume", "delete", "-name", "scratch"});
  ASSERT_TRUE(deleted.ok()) << deleted.out << deleted.err;

  // A second network with two attached containers, through the network files code.
  network::Net backend;
  backend.name = "backend";
  backend.id = "vesk-net-1";
  backend.type = backend.driver = "bridge";
  backend.subnet = "10.20.2.0/24";
  backend.gateway = "10.20.2.1";
  backend.containers = std::map<std::string, network::ContainerNetInfo>{
      {"c1", {"c1", "api", "10.20.2.2"}}, {"c2", {"c2", "", "10.20.2.3"}}};
  ASSERT_TRUE(networks.SaveConfig(backend));

  // Image store: a complete image with metadata, a pull in progress, and a stray file.
  ASSERT_TRUE(files::MkdirAll("/var/lib/vesk/images/alpine_3.20/etc"));
  ASSERT_TRUE(
      files::Write("/var/lib/vesk/images/alpine_3.20/etc/os-release", std::string(40000, 'x')));
  ASSERT_TRUE(files::Write("/var/lib/vesk/images/alpine_3.20/meta.json",
                           R"({"default_user":null,"groups":null})"));
  ASSERT_TRUE(files::MkdirAll("/var/lib/vesk/images/busybox.tmp"));
  ASSERT_TRUE(files::Write("/var/lib/vesk/images/busybox.lock", "1"));

  // Container records as the runtime persists them (after the daemon's start-up clean-up).
  container::Container web;
  web.ID = identifiers::Hash();
  web.Name = "web";
  web.Rootfs = std::string(container::kRootsDir) + "/" + web.ID;
  web.Image = "alpine_3.20";
  web.Network = "backend";
  web.Env = {{"A", "<&>"}};
  web.Cmd = {"sh", "-c", "echo \"hi\""};
  web.CmdPath = "/mnt/c/proj";
  web.Ports = {"8080:80", "8443:443"};
  web.IP = "10.20.2.2";
  web.Pid = 4242;
  web.Volumes = {{"data", "/var/lib/vesk/volumes/data", "/data"}};
  ASSERT_TRUE(container::persistContainerState(web));
  ASSERT_TRUE(volume::MarkVolumeUsed("data", "/var/lib/vesk/volumes/data", web.ID));
  container::Container bare;
  bare.ID = identifiers::Hash() + "x";
  bare.Name = "vesk-1700000000000000000";
  bare.Image = "busybox";
  bare.Pid = 99;
  ASSERT_TRUE(container::persistContainerState(bare));
  // A state directory with only logs (a start that failed early) has no record.
  ASSERT_TRUE(files::MkdirAll("/var/run/vesk/containers/early-failure/logs"));

  const Inventory inv = RunScript();

  ASSERT_EQ(inv.Containers.size(), 2u);
  const ContainerInfo* w = Find(inv.Containers, [](const auto& c) { return c.Name == "web"; });
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->ID, web.ID);
  EXPECT_EQ(w->Image, "alpine_3.20");
  EXPECT_EQ(w->Network, "backend");
  EXPECT_EQ(w->Ports, (Args{"8080:80", "8443:443"}));
  EXPECT_EQ(w->IP, "10.20.2.2");
  EXPECT_EQ(w->Pid, 4242);
  const ContainerInfo* b = Find(inv.Containers, [&](const auto& c) { return c.ID == bare.ID; });
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Network, "");
  EXPECT_TRUE(b->Ports.empty());
  EXPECT_EQ(b->Pid, 99);

  ASSERT_EQ(inv.Images.size(), 2u);
  EXPECT_EQ(inv.Images[0].Name, "alpine_3.20");
  EXPECT_GE(inv.Images[0].Bytes, 40000);
  EXPECT_EQ(inv.Images[0].Bytes % 1024, 0);
  EXPECT_EQ(inv.Images[1].Name, "busybox.tmp");
  EXPECT_EQ(inv.Images[1].Bytes % 1024, 0);

  ASSERT_EQ(inv.Volumes.size(), 2u);
  EXPECT_EQ(inv.Volumes[0].Name, "data");
  EXPECT_EQ(inv.Volumes[0].Path, "/var/lib/vesk/volumes/data");
  EXPECT_EQ(inv.Volumes[0].UsedBy, Args{web.ID});
  EXPECT_EQ(inv.Volumes[1].Name, "");
  EXPECT_EQ(inv.Volumes[1].Path, "/srv/project");
  EXPECT_TRUE(inv.Volumes[1].UsedBy.empty());

  // File-name order: backend.json before vesk0.json.
  ASSERT_EQ(inv.Networks.size(), 2u);
  EXPECT_EQ(inv.Networks[0].Name, "backend");
  EXPECT_EQ(inv.Networks[0].Subnet, "10.20.2.0/24");
  EXPECT_EQ(inv.Networks[0].Gateway, "10.20.2.1");
  EXPECT_EQ(inv.Networks[0].Containers, 2);
  EXPECT_EQ(inv.Networks[1].Name, "vesk0");
  EXPECT_EQ(inv.Networks[1].Subnet, "10.20.1.0/24");
  EXPECT_EQ(inv.Networks[1].Gateway, "10.20.1.1");
  EXPECT_EQ(inv.Networks[1].Containers, 0);
}

// What a running daemon leaves: a container that ended (its retained copy) and one whose check
// has made it healthy, read back through the same script.
TEST_F(InventoryRoundTrip, EndedContainersAndHealthFromARunningDaemon) {
  const std::string image = std::string(container::kImagesDir) + "/busybox";
  ASSERT_TRUE(testing::MakeBusyboxRoot(image));
  ASSERT_TRUE(files::Write(image + "/container_init.sh", "#!/bin/sh\nexec \"$@\"\n", 0755));
  testing::TempDir projects;
  testing::VeskdProcess daemon;
  ASSERT_TRUE(daemon.Start());
  const auto up = [&](const std::string& name, const std::string& veskfile) {
    const std::string dir = projects.Join(name);
    EXPECT_TRUE(files::MkdirAll(dir));
    EXPECT_TRUE(files::Write(dir + "/VeskFile", veskfile));
    const auto done = testing::RunProgram("env", {"-C", dir, testing::kVesk, "up", "-wait"});
    EXPECT_TRUE(done.ok()) << done.out << done.err;
  };
  up("job", "USE_IMAGE busybox\nNAME job\nSTART_WITH [\"sh\", \"-c\", \"sleep 0.4; exit 3\"]\n");
  up("web",
     "USE_IMAGE busybox\nNAME web\nSTART_WITH [\"sleep\", \"600\"]\n"
     "HEALTHCHECK interval=100ms [\"true\"]\n");
  Inventory inv;
  for (int i = 0; i < 100; ++i) {
    inv = RunScript();
    if (Find(inv.Containers, [](const auto& c) { return c.Ended && c.Name == "job"; })) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const ContainerInfo* job =
      Find(inv.Containers, [](const auto& c) { return c.Ended && c.Name == "job"; });
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->How, "exit status 3");
  EXPECT_EQ(job->Image, "busybox");
  EXPECT_GT(job->EndedAt, 0);
  EXPECT_EQ(job->Pid, 0);
  const ContainerInfo* web = Find(inv.Containers, [](const auto& c) { return c.Name == "web"; });
  ASSERT_NE(web, nullptr);
  EXPECT_FALSE(web->Ended);
  EXPECT_EQ(web->Health, "healthy");
  const auto down = testing::RunProgram(
      "env", {"-C", projects.Join("web"), testing::kVesk, "down", "-time", "0"});
  EXPECT_TRUE(down.ok()) << down.err;
}

TEST_F(InventoryRoundTrip, AHalfWrittenRecordKeepsTheOnesBeforeIt) {
  container::Container first;
  first.ID = "1000-1";
  first.Name = "first";
  first.Pid = 1;
  ASSERT_TRUE(container::persistContainerState(first));
  ASSERT_TRUE(files::MkdirAll("/var/run/vesk/containers/2000-2"));
  ASSERT_TRUE(files::Write("/var/run/vesk/containers/2000-2/container.json", "{\n  \"id\": \"20"));
  container::Container third;
  third.ID = "3000-3";
  third.Name = "third";
  ASSERT_TRUE(container::persistContainerState(third));

  const Inventory inv = RunScript();
  ASSERT_EQ(inv.Containers.size(), 1u);
  EXPECT_EQ(inv.Containers[0].Name, "first");
}

}  // namespace
}  // namespace vesk::desktop

/*
 * Checks the desktop inventory code: the two scripts' text; ParseInventory, which splits the first
 * script's output into @@-headed sections of containers, images, volumes and networks;
 * AddInventoryState, which adds the second script's health, ended and usage sections to an already
 * parsed Inventory; EndOfLogLine; and ReadInventory, which writes both scripts and runs them
 * through a FakeHost. The cases pin how damage is handled: a bad JSON record ends only its own
 * section, bad text lines are skipped, carriage returns are ignored and a repeated header replaces
 * its section.
 */
#include "desktop/inventory.h"

#include <gtest/gtest.h>

#include "fakes.h"

namespace vesk::desktop {
namespace {

using Args = std::vector<std::string>;

// The section lines each script echoes, in the order it echoes them.
std::vector<std::string> EchoedSections(std::string_view script) {
  std::vector<std::string> sections;
  // Each "echo @@" match yields the rest of its line from the "@@", since at + 5 skips "echo ". If
  // the last echo has no newline, end is npos, substr keeps the tail, and at = npos makes the next
  // find fail, which ends the loop.
  for (std::size_t at = 0; (at = script.find("echo @@", at)) != std::string_view::npos;) {
    const std::size_t end = script.find('\n', at);
    sections.emplace_back(script.substr(at + 5, end - at - 5));
    at = end;
  }
  return sections;
}

TEST(InventoryScript, EachScriptPrintsOnlyItsOwnSections) {
  // Pins the script's exact length, so any edit to kInventoryScript must update this count too.
  EXPECT_EQ(kInventoryScript.size(), 611u);
  const struct {
    std::string_view script;
    Args sections;
  } cases[] = {
      {kInventoryScript, {"@@CONTAINERS", "@@IMAGES", "@@VOLUMES", "@@NETWORKS"}},
      {kInventoryStateScript, {"@@HEALTH", "@@ENDED", "@@USAGE"}},
  };
  // Both must be sh scripts ending in exit 0, and each must echo exactly the headers listed for
  // it, in that order.
  for (const auto& c : cases) {
    EXPECT_TRUE(c.script.starts_with("#!/bin/sh\n")) << c.script;
    EXPECT_TRUE(c.script.ends_with("exit 0\n")) << c.script;
    EXPECT_EQ(EchoedSections(c.script), c.sections) << c.script;
  }
}

// Health lines name running containers; each ended one is a header line (when its copy was made,
// the last line of its daemon.log about the end) and its record. One whose record is still among
// the running ones is listed once, as running; a damaged record ends the section.
TEST(AddInventoryState, HealthAndEndedContainers) {
  // AddInventoryState appends ended containers after these two running ones, so indexes 0 and 1
  // are running and 2 to 4 are ended.
  Inventory inv = ParseInventory(
      "@@CONTAINERS\n{\"id\":\"run-1\",\"name\":\"web\",\"pid\":7}\n{\"id\":\"run-2\",\"pid\":8}\n"
      "@@IMAGES\n@@VOLUMES\n@@NETWORKS\n");
  // Trace: "no-such" matches no container and "no tab" has no tab, so both are ignored. Ended
  // records are JSON values, not lines, so end-3 spans several lines. run-2 is already running and
  // is not added twice. {"id":5} has the wrong type, so it ends the section and after-damage is
  // never read.
  AddInventoryState(
      inv,
      "@@HEALTH\nrun-1\thealthy\nno-such\tunhealthy\nno tab\n"
      "@@ENDED\n"
      "1700000300\t2026/12/18 03:00:00 [INFO] container finished: exit status 3\n"
      "{\n  \"id\": \"end-3\",\n  \"name\": \"job\",\n  \"image\": \"busybox\",\n  \"ports\": [\n"
      "    \"8080:80\"\n  ]\n}\n"
      "1700000200\t2026/12/18 02:00:00 [ERROR] process died immediately: exit status 127\n"
      "{\"id\":\"end-2\"}\n"
      "1700000100\t\n{\"id\":\"end-1\",\"name\":\"old\"}\n"
      "1700000050\t2026/12/18 01:00:00 [INFO] container finished\n{\"id\":\"run-2\"}\n"
      "1700000040\tx\n{\"id\":5}\n"
      "1700000030\tx\n{\"id\":\"after-damage\"}\n");
  // 5 = 2 running + end-3, end-2 and end-1.
  ASSERT_EQ(inv.Containers.size(), 5u);
  EXPECT_EQ(inv.Containers[0].Health, "healthy");
  EXPECT_FALSE(inv.Containers[0].Ended);
  EXPECT_EQ(inv.Containers[1].Health, "");
  // EndedAt is the header's number and How is EndOfLogLine of its log text, so end-1's empty text
  // gives an empty How. Ended records keep the output's order.
  const struct {
    std::string id, name, how;
    std::int64_t at;
  } want[] = {{"end-3", "job", "exit status 3", 1700000300},
              {"end-2", "", "process died immediately: exit status 127", 1700000200},
              {"end-1", "old", "", 1700000100}};
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const ContainerInfo& c = inv.Containers[2 + i];
    EXPECT_TRUE(c.Ended) << c.ID;
    EXPECT_EQ(c.ID, want[i].id);
    EXPECT_EQ(c.Name, want[i].name);
    EXPECT_EQ(c.How, want[i].how);
    EXPECT_EQ(c.EndedAt, want[i].at);
    EXPECT_EQ(c.Pid, 0);
  }
  EXPECT_EQ(inv.Containers[2].Ports, Args{"8080:80"});
}

TEST(AddInventoryState, EndOfLogLine) {
  // A bare "container finished" gives "exit status 0", text after "finished: " is kept, "container
  // stopped" loses its \r and gives "stopped (exit status 143)", the network error keeps its
  // message, and the cleanup error, the running line and an empty line give no text.
  const struct {
    std::string_view line, how;
  } cases[] = {
      {"2026/12/18 03:00:00 [INFO] container finished", "exit status 0"},
      {"2026/12/18 03:00:00 [INFO] container finished: signal: killed", "signal: killed"},
      {"2026/12/18 03:00:00 [INFO] container stopped\r", "stopped (exit status 143)"},
      {"2026/12/18 03:00:00 [ERROR] network setup: no address", "network setup: no address"},
      {"2026/12/18 03:00:00 [ERROR] cleanup: busy", ""},
      {"2026/12/18 03:00:00 [INFO] container is running", ""},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EndOfLogLine(c.line), c.how) << c.line;
}

TEST(AddInventoryState, UsageOfEitherCgroupVersion) {
  Inventory inv;
  // Version 1 files give nanoseconds and bytes directly; cpu.stat's usage_usec is microseconds, so
  // 1500 becomes 1500000 ns.
  AddInventoryState(inv,
                    "@@HEALTH\n@@ENDED\n@@USAGE\n"
                    "1-1\tcpuacct.usage\t2500000000\n"
                    "1-1\tmemory.usage_in_bytes\t10485760\n"
                    "2-2\tcpu.stat\tusage_usec 1500\n"
                    "2-2\tmemory.current\t4096\r\n"
                    "3-3\tmemory.current\tmax\n"    // not a number: left out
                    "3-3\tcpu.stat\tuser_usec 5\n"  // not the usage line
                    "4-4\tcpuacct.usage\n"          // no value
                    "5-5\tmemory.current\t-1\n");
  // 3-3 has no number in either line, 4-4 has no value and 5-5's value is negative, so none of
  // them gets an entry, not even a zeroed one.
  ASSERT_EQ(inv.Usage.size(), 2u);
  EXPECT_EQ(inv.Usage.at("1-1").CpuNs, 2500000000);
  EXPECT_EQ(inv.Usage.at("1-1").Memory, 10485760);
  EXPECT_EQ(inv.Usage.at("2-2").CpuNs, 1500000);
  EXPECT_EQ(inv.Usage.at("2-2").Memory, 4096);
  EXPECT_EQ(inv.Usage.count("3-3"), 0u);
}

TEST(ParseInventory, EmptySectionsGiveEmptyLists) {
  // Empty bodies, an empty output, and text before the first header with CRLF headers and no final
  // newline must all give four empty lists.
  for (std::string_view out :
       {"@@CONTAINERS\n@@IMAGES\n@@VOLUMES\n@@NETWORKS\n", "",
        "garbage before\n@@CONTAINERS\r\n@@IMAGES\r\n@@VOLUMES\r\n@@NETWORKS"}) {
    const Inventory inv = ParseInventory(out);
    EXPECT_TRUE(inv.Containers.empty()) << out;
    EXPECT_TRUE(inv.Images.empty()) << out;
    EXPECT_TRUE(inv.Volumes.empty()) << out;
    EXPECT_TRUE(inv.Networks.empty()) << out;
  }
}

// The first record has an unknown field whose nested array holds a "}" string, which must not end
// the record. The third has neither id nor name. Image lines are name, tab, size; volumes are one
// JSON object; networks are one object per line.
constexpr std::string_view kOutput =
    "@@CONTAINERS\n"
    "{\n  \"id\": \"1700000000-42\",\n  \"name\": \"web\",\n  \"image\": \"alpine\",\n"
    "  \"network\": \"vesk0\",\n  \"ports\": [\n    \"8080:80\"\n  ],\n  \"ip\": \"10.20.1.2\",\n"
    "  \"pid\": 4242,\n  \"unknown\": {\"x\": [1, \"}\"]}\n}\n"
    "{\"name\":\"db\",\"pid\":7}\n"
    "{\"image\":\"nameless\"}\n"
    "{\"id\":\"after-nameless\"}\n"
    "@@IMAGES\n"
    "alpine_3.20\t5120\n"
    "no tab here\n"
    "bad\tsize\n"
    "  busybox.tmp\t 8 \n"
    "\n"
    "@@VOLUMES\n"
    "{\"volumes\":[{\"name\":\"data\",\"path\":\"/var/lib/vesk/volumes/"
    "data\",\"used_by\":[\"a\",\"b\"]},"
    "{\"name\":\"\",\"path\":\"/home/me/src\",\"used_by\":null},{\"name\":\"\",\"path\":\"\"}]}\n"
    "@@NETWORKS\n"
    "{\"name\":\"vesk0\",\"subnet\":\"10.20.1.0/24\",\"gateway\":\"10.20.1.1\",\"containers\":"
    "{\"a\":{\"id\":\"a\",\"name\":\"web\",\"ip\":\"10.20.1.2\"},\"b\":{\"id\":\"b\",\"name\":\"\","
    "\"ip\":\"10.20.1.3\"}}}\n"
    "{\"name\":\"backend\",\"subnet\":\"10.20.2.0/"
    "24\",\"gateway\":\"10.20.2.1\",\"containers\":null}\n";

TEST(ParseInventory, ReadsEverySection) {
  const Inventory inv = ParseInventory(kOutput);
  ASSERT_EQ(inv.Containers.size(), 3u);
  const ContainerInfo& web = inv.Containers[0];
  EXPECT_EQ(web.ID, "1700000000-42");
  EXPECT_EQ(web.Name, "web");
  EXPECT_EQ(web.Image, "alpine");
  EXPECT_EQ(web.Network, "vesk0");
  EXPECT_EQ(web.Ports, Args{"8080:80"});
  EXPECT_EQ(web.IP, "10.20.1.2");
  EXPECT_EQ(web.Pid, 4242);
  EXPECT_EQ(inv.Containers[1].Name, "db");
  // The record with neither id nor name is skipped; the one after it is still read.
  EXPECT_EQ(inv.Containers[2].ID, "after-nameless");

  // Sizes are in KiB: 5120 gives 5242880 bytes and " 8 " gives 8192 once trimmed, like its name.
  // The line without a tab, the non-number size and the blank line are skipped.
  ASSERT_EQ(inv.Images.size(), 2u);
  EXPECT_EQ(inv.Images[0].Name, "alpine_3.20");
  EXPECT_EQ(inv.Images[0].Bytes, 5242880);
  EXPECT_EQ(inv.Images[1].Name, "busybox.tmp");
  EXPECT_EQ(inv.Images[1].Bytes, 8192);

  // The volume with empty name and path is dropped; the second stays on its path alone, and its
  // null used_by gives an empty list.
  ASSERT_EQ(inv.Volumes.size(), 2u);
  EXPECT_EQ(inv.Volumes[0].Name, "data");
  EXPECT_EQ(inv.Volumes[0].UsedBy, (Args{"a", "b"}));
  EXPECT_EQ(inv.Volumes[1].Name, "");
  EXPECT_EQ(inv.Volumes[1].Path, "/home/me/src");
  EXPECT_TRUE(inv.Volumes[1].UsedBy.empty());

  ASSERT_EQ(inv.Networks.size(), 2u);
  EXPECT_EQ(inv.Networks[0].Name, "vesk0");
  EXPECT_EQ(inv.Networks[0].Subnet, "10.20.1.0/24");
  EXPECT_EQ(inv.Networks[0].Gateway, "10.20.1.1");
  // Containers counts the members of the containers object; null counts 0.
  EXPECT_EQ(inv.Networks[0].Containers, 2);
  EXPECT_EQ(inv.Networks[1].Containers, 0);
}

TEST(ParseInventory, CarriageReturnsChangeNothing) {
  // Each line now ends in \r\r\n; counts must match and names must carry no \r.
  std::string crlf;
  for (const char c : kOutput) {
    if (c == '\n') crlf += "\r\r";
    crlf += c;
  }
  const Inventory a = ParseInventory(kOutput);
  const Inventory b = ParseInventory(crlf);
  EXPECT_EQ(b.Containers.size(), a.Containers.size());
  EXPECT_EQ(b.Images.size(), a.Images.size());
  EXPECT_EQ(b.Images[0].Name, "alpine_3.20");
  EXPECT_EQ(b.Volumes.size(), a.Volumes.size());
  EXPECT_EQ(b.Networks.size(), a.Networks.size());
}

TEST(ParseInventory, ACorruptRecordEndsItsSectionOnly) {
  struct Case {
    std::string_view name, containers, networks;
    std::size_t wantContainers, wantNetworks;
  };
  // A cut-off record keeps the one before it; a string pid stops at b, so c is lost; a leading
  // array gives no containers, and the bare 5 stops networks after n; null is skipped as an empty
  // record without stopping, while containers given as an array stops networks; cat's error text
  // stops like bad JSON.
  for (const Case& c : std::initializer_list<Case>{
           {"half-written second file", "{\"id\":\"a\"}\n{\"id\":\"b\",\"na", "{\"name\":\"n\"}", 1,
            1},
           {"wrong type stops", "{\"id\":\"a\"}\n{\"id\":\"b\",\"pid\":\"x\"}\n{\"id\":\"c\"}", "",
            1, 0},
           {"an array is no record", "[1,2]\n{\"id\":\"c\"}",
            "{\"name\":\"n\"}\n5\n{\"name\":\"m\"}", 0, 1},
           {"null is an empty record", "null\n{\"id\":\"c\"}", "{\"name\":\"n\",\"containers\":[]}",
            1, 0},
           {"cat error text", "{\"id\":\"a\"}\ncat: x: No such file\n{\"id\":\"c\"}", "", 1, 0},
       }) {
    const std::string out = fmt::format("@@CONTAINERS\n{}\n@@IMAGES\n@@VOLUMES\n@@NETWORKS\n{}\n",
                                        c.containers, c.networks);
    const Inventory inv = ParseInventory(out);
    EXPECT_EQ(inv.Containers.size(), c.wantContainers) << c.name;
    EXPECT_EQ(inv.Networks.size(), c.wantNetworks) << c.name;
  }
}

// Unlike containers, volumes are read as one object: null, empty, two concatenated objects, a
// top-level array or any entry of the wrong type give no volumes at all. Extra fields are ignored
// and an entry with only a path counts.
TEST(ParseInventory, VolumeRegistryAsAWhole) {
  struct Case {
    std::string_view body;
    std::size_t want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"{\"volumes\":null}", 0},
           {"", 0},
           {"{\"volumes\":[{\"name\":\"a\"}]}{\"volumes\":[]}", 0},  // two values: not one object
           {"{\"volumes\":[{\"name\":\"a\"},{\"name\":5}]}", 0},
           {"{\"volumes\":[{\"name\":\"a\"},{\"path\":\"/p\"}],\"other\":1}", 2},
           {"[]", 0},
       }) {
    const Inventory inv =
        ParseInventory(fmt::format("@@CONTAINERS\n@@IMAGES\n@@VOLUMES\n{}\n@@NETWORKS\n", c.body));
    EXPECT_EQ(inv.Volumes.size(), c.want) << c.body;
  }
}

TEST(ParseInventory, ARepeatedSectionReplacesTheEarlierOne) {
  // "@@IMAGES  " is still a header despite its trailing spaces; its images replace "old", while
  // the containers section between them stays.
  const Inventory inv = ParseInventory(
      "@@IMAGES\nold\t1\n@@CONTAINERS\n{\"id\":\"x\"}\n@@IMAGES  \nnew\t2\nnewer\t3\n");
  ASSERT_EQ(inv.Images.size(), 2u);
  EXPECT_EQ(inv.Images[0].Name, "new");
  EXPECT_EQ(inv.Containers.size(), 1u);
}

// One temp directory as seen from Windows and from inside the distribution; the scripts are
// written to the first and run from the second.
constexpr std::string_view kTemp = "C:\\Users\\u\\AppData\\Local\\Temp\\";
constexpr std::string_view kLinuxTemp = "/mnt/c/Users/u/AppData/Local/Temp/";

TEST(ReadInventory, RunsBothScriptsInTheDistribution) {
  testing::FakeHost fake;
  // The fake answers by the script path in the last argument; the first script's exit code 1 does
  // not discard its output.
  fake.processes.reply = [](const Child& child) -> Result<Exited> {
    if (child.args.back().ends_with("/vesk-inventory.sh")) {
      return Exited{
          "@@CONTAINERS\n{\"id\":\"r1\",\"pid\":4}\n@@IMAGES\nalpine\t4\n@@VOLUMES\n"
          "@@NETWORKS\n",
          1};
    }
    return Exited{"@@HEALTH\nr1\thealthy\n@@ENDED\n7\t\n{\"id\":\"e1\"}\n", 0};
  };
  const Inventory inv = ReadInventory(fake.host);
  EXPECT_EQ(fake.files.files.at(fmt::format("{}vesk-inventory.sh", kTemp)), kInventoryScript);
  EXPECT_EQ(fake.files.files.at(fmt::format("{}vesk-inventory-state.sh", kTemp)),
            kInventoryStateScript);
  ASSERT_EQ(fake.processes.runs.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(fake.processes.runs[i].child.args,
              (Args{"-d", "Vesk", "-u", "root", "--exec", "/bin/sh",
                    fmt::format("{}{}", kLinuxTemp,
                                i == 0 ? "vesk-inventory.sh" : "vesk-inventory-state.sh")}));
  }
  // The first run's error does not hide what it printed.
  ASSERT_EQ(inv.Images.size(), 1u);
  ASSERT_EQ(inv.Containers.size(), 2u);
  EXPECT_EQ(inv.Containers[0].Health, "healthy");
  EXPECT_TRUE(inv.Containers[1].Ended);

  // With every write failing, nothing runs and the inventory is empty.
  fake.files.writeError = Error("denied");
  fake.processes.runs.clear();
  EXPECT_TRUE(ReadInventory(fake.host).Images.empty());
  EXPECT_TRUE(fake.processes.runs.empty());
}

// Without the state script's output the inventory is the first script's, with no health and no
// ended containers.
TEST(ReadInventory, AStateScriptThatFailsLeavesOnlyHealthAndEndedOut) {
  // A failed write of the state script means one run only; exit code 1 discards the state output
  // even though it names r1 healthy and e1 ended.
  const struct {
    std::string_view what;
    bool writeFails;
    std::uint32_t stateExit;
  } cases[] = {
      {"write fails", true, 0},
      {"run fails", false, 1},
  };
  for (const auto& c : cases) {
    testing::FakeHost fake;
    if (c.writeFails)
      fake.files.writeFailing.insert(fmt::format("{}vesk-inventory-state.sh", kTemp));
    fake.processes.reply = [&c](const Child& child) -> Result<Exited> {
      if (child.args.back().ends_with("/vesk-inventory.sh")) {
        return Exited{"@@CONTAINERS\n{\"id\":\"r1\",\"pid\":4}\n@@IMAGES\nalpine\t4\n", 0};
      }
      return Exited{"@@HEALTH\nr1\thealthy\n@@ENDED\n7\t\n{\"id\":\"e1\"}\n", c.stateExit};
    };
    const Inventory inv = ReadInventory(fake.host);
    EXPECT_EQ(fake.processes.runs.size(), c.writeFails ? 1u : 2u) << c.what;
    ASSERT_EQ(inv.Containers.size(), 1u) << c.what;
    EXPECT_EQ(inv.Containers[0].Health, "") << c.what;
    EXPECT_EQ(inv.Images.size(), 1u) << c.what;
  }
}

}  // namespace
}  // namespace vesk::desktop

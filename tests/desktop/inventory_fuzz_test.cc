// Random inventory outputs: the daemon's files are read without locks, so the reader sees
// half-written and foreign text. Whatever it gets, it must not crash, and every entry it keeps
// is one it could show: a container with an ID or a name, an image size in whole KiB, a
// volume with a name or a path, a network with a name.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/inventory.h"
#include "support/fuzz.h"

namespace vesk::desktop {
namespace {

using vesk::testing::Fuzz;
using vesk::testing::FuzzGen;

constexpr std::uint64_t kSeed = 0x696e76656e74;

const std::vector<std::string> kSamples = {
    "@@CONTAINERS\n"
    "{\n  \"id\": \"1700000000-42\",\n  \"name\": \"web\",\n  \"image\": \"alpine\",\n"
    "  \"network\": \"vesk0\",\n  \"ports\": [\n    \"8080:80\"\n  ],\n  \"ip\": \"10.20.1.2\",\n"
    "  \"pid\": 4242\n}\n"
    "{\"name\":\"db\",\"pid\":7,\"x\":{\"y\":[1,\"}\\\"\"]}}\n"
    "@@IMAGES\n"
    "alpine_3.20\t5120\n"
    "  busybox.tmp\t 8 \n"
    "@@VOLUMES\n"
    "{\"volumes\":[{\"name\":\"data\",\"path\":\"/var/lib/vesk/volumes/data\",\"used_by\":[\"a\"]},"
    "{\"name\":\"\",\"path\":\"/home/me/src\",\"used_by\":null}]}\n"
    "@@NETWORKS\n"
    "{\"name\":\"vesk0\",\"subnet\":\"10.20.1.0/24\",\"gateway\":\"10.20.1.1\",\"containers\":"
    "{\"a\":{\"id\":\"a\",\"name\":\"web\",\"ip\":\"10.20.1.2\"}}}\n"
    "{\"name\":\"backend\",\"subnet\":\"10.20.2.0/24\",\"containers\":null}\n",
    "@@CONTAINERS\r\n{\"id\":\"a\"}{\"id\":\"b\"} "
    "{\"id\":\"c\"\r\n@@IMAGES\r\nx\t9223372036854775807\r\n"
    "y\t+12\r\nz\t-3\r\n@@VOLUMES\r\nnull\r\n@@NETWORKS\r\n[1] {\"name\":\"n\"}\r\n",
};

constexpr std::array<std::string_view, 20> kTokens = {"@@CONTAINERS\n",
                                                      "@@IMAGES\n",
                                                      "@@VOLUMES\n",
                                                      "@@NETWORKS\n",
                                                      "\n",
                                                      "\r\n",
                                                      "\t",
                                                      "{",
                                                      "}",
                                                      "[",
                                                      "]",
                                                      "\"",
                                                      "\\",
                                                      ":",
                                                      "null",
                                                      "99999999999999999",
                                                      "-9223372036854775808",
                                                      "\xff",
                                                      "1e9",
                                                      " "};

std::string Check(const Inventory& inv) {
  for (const auto& c : inv.Containers)
    if (c.ID.empty() && c.Name.empty()) return "a container without ID and name";
  for (const auto& i : inv.Images)
    if (i.Bytes % 1024 != 0) return "image size " + std::to_string(i.Bytes);
  for (const auto& v : inv.Volumes)
    if (v.Name.empty() && v.Path.empty()) return "a volume without name and path";
  for (const auto& n : inv.Networks)
    if (n.Name.empty() || n.Containers < 0) return "network " + n.Name;
  return "";
}

TEST(InventoryFuzz, MutatedOutputs) {
  Fuzz(
      kSeed,
      [](FuzzGen& g) {
        if (g.Chance(10)) return "@@IMAGES\n" + g.Bytes(128, "\t\n 0123456789+-x");
        return g.Mutated(kSamples, kTokens);
      },
      [](const std::string& out) { return Check(ParseInventory(out)); });
}

// The state script's output on top of a reading with one running container: whatever it holds,
// every ended entry has an ID or a name and follows the running ones, and the running container
// stays the first and the only running one.
const std::vector<std::string> kStateSamples = {
    "@@HEALTH\nrun-1\thealthy\nother\tunhealthy\n"
    "@@ENDED\n"
    "1700000300\t2026/12/18 03:00:00 [INFO] container finished: exit status 3\n"
    "{\n  \"id\": \"end-3\",\n  \"name\": \"job\",\n  \"ports\": [\n    \"8080:80\"\n  ]\n}\n"
    "1700000200\t2026/12/18 02:00:00 [ERROR] process died immediately: exit status 127\n"
    "{\"id\":\"end-2\"}\n"
    "1700000050\t\n{\"id\":\"run-1\"}\n",
    "@@ENDED\r\n\r\n5\tx] container stopped\r\n{\"name\":\"n\"}{\"id\":\"\"}\r\n@@HEALTH\r\n\t\r\n",
};

constexpr std::array<std::string_view, 12> kStateTokens = {
    "@@HEALTH\n", "@@ENDED\n", "\n", "\t", "{", "}", "\"", "\\", "run-1", "] ", "[ERROR] ", "null"};

TEST(InventoryFuzz, MutatedStateOutputs) {
  Fuzz(
      kSeed, [](FuzzGen& g) { return g.Mutated(kStateSamples, kStateTokens); },
      [](const std::string& out) -> std::string {
        Inventory inv;
        ContainerInfo running;
        running.ID = "run-1";
        running.Pid = 7;
        inv.Containers.push_back(running);
        AddInventoryState(inv, out);
        if (const std::string bad = Check(inv); !bad.empty()) return bad;
        if (inv.Containers.front().ID != "run-1" || inv.Containers.front().Ended) {
          return "the running container moved";
        }
        for (std::size_t i = 1; i < inv.Containers.size(); ++i) {
          if (!inv.Containers[i].Ended) return "a running container among the ended";
          if (inv.Containers[i].ID == "run-1") return "the running container listed as ended";
        }
        return "";
      });
}

}  // namespace
}  // namespace vesk::desktop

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

}  // namespace
}  // namespace vesk::desktop

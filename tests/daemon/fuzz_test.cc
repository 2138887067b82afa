// Random control requests: whatever a connection sends, DecodeAction gives a record or an error
// with a message, and never crashes. A record the client's encoder writes out again decodes to
// the same record, so nothing a request carries is lost or changed between the two programs.
#include "support/fuzz.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "client/request.h"
#include "daemon/action.h"
#include "daemon/cleanup.h"

namespace vesk::daemon {
namespace {

using testing::Fuzz;
using testing::FuzzGen;

constexpr std::uint64_t kSeed = 0x616374696f6e;

client::Request AsRequest(const daemonAction& a) {
  return {.op = a.Op,
          .path = a.Path,
          .hash = a.Hash,
          .name = a.Name,
          .type = a.Type,
          .cmd = a.Cmd,
          .follow = a.Follow,
          .tail = a.Tail,
          .previous = a.Previous,
          .interactive = a.Interactive,
          .ref = a.Ref,
          .replace = a.Replace,
          .file = a.File,
          .out = a.Out};
}

std::string Differs(const daemonAction& a, const daemonAction& b) {
  // The encoder sends no "tty" (no operation reads it) and no negative tail (all lines).
  const auto tail = [](std::int64_t t) { return t < 0 ? -1 : t; };
  if (a.Op != b.Op || a.Path != b.Path || a.Hash != b.Hash || a.Type != b.Type ||
      a.Name != b.Name || a.Cmd != b.Cmd || a.Follow != b.Follow || tail(a.Tail) != b.Tail ||
      a.Previous != b.Previous || a.Interactive != b.Interactive || a.Ref != b.Ref ||
      a.Replace != b.Replace || a.File != b.File || a.Out != b.Out)
    return "differs after encoding";
  return "";
}

std::vector<std::string> Samples() {
  std::vector<std::string> s = {
      client::Encode({.op = "UP", .path = "/home/dev/proj"}),
      client::Encode({.op = "EXEC",
                      .hash = "web",
                      .cmd = {"sh", "-c", "echo \"hi\" <&>"},
                      .interactive = true}),
      client::Encode(
          {.op = "LOGS", .hash = "1700000000-42", .follow = true, .tail = 10, .previous = true}),
      client::Encode({.op = "IMAGE_IMPORT",
                      .path = "/tmp/a.tar",
                      .name = "caf\u00e9",
                      .ref = "docker.io/library/alpine:3",
                      .replace = true}),
      client::Encode({.op = "KUBE_GENERATE",
                      .path = "/home/dev/shop",
                      .ref = "127.0.0.1:5000/team",
                      .file = "/home/dev/shop/compose.yaml",
                      .out = "/home/dev/shop/k8s"}),
      R"({"op":"DOWN","hash":"x","tty":"1","extra":{"a":[1,2,{"b":null}]}})",
      R"({"OP":"ps","Path":null,"cmd":null,"tail":-5,"follow":false})",
      R"( {"op":"VOLUME_DELETE","name":"\u0000\ud83d\ude00\u2028","type":"named"} )",
      R"({"op":"x","tail":1e3,"cmd":["a",1]})",
      R"({"op":"x","op":"y","tail":9223372036854775807})",
      "ping",
      "",
      std::string(200, '[') + std::string(200, ']'),
  };
  return s;
}

constexpr std::array<std::string_view, 22> kTokens = {
    "\"",     "\\",      "\\u",      "\\ud800", "\\udc00",  "{",           "}",     "[",
    "]",      ",",       ":",        "null",    "true",     "-0",          "1e400", "0.5",
    "\"op\"", "\"cmd\"", "\"tail\"", "\xff",    "\xc0\x80", "\xe2\x80\xa8"};

TEST(ActionFuzz, DecodeEncodeDecode) {
  const auto samples = Samples();
  Fuzz(
      kSeed,
      [&](FuzzGen& g) {
        if (g.Chance(15)) return g.Bytes(256, R"({}[]":,\0123456789abcdefnulltrue)");
        return g.Mutated(samples, kTokens);
      },
      [](const std::string& text) -> std::string {
        auto first = DecodeAction(text);
        if (!first) return first.error().message().empty() ? "an error without a message" : "";
        const std::string encoded = client::Encode(AsRequest(*first));
        auto second = DecodeAction(encoded);
        if (!second)
          return "its encoding " + Quote(encoded) + " fails: " + second.error().message();
        if (auto bad = Differs(*first, *second); !bad.empty()) return bad + ": " + Quote(encoded);
        if (client::Encode(AsRequest(*second)) != encoded) return "encoding is not stable";
        return "";
      });
}

// A mount path as the kernel writes it into mountinfo: space, tab, line feed and backslash as
// octal escapes.
std::string Mangle(std::string_view path) {
  std::string out;
  for (const char c : path) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      out += fmt::format("\\{:03o}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

// Mount tables of a container's root and its neighbours: the mounts under the root (with any
// bytes in their names) are found, whole and unescaped, and nothing else is: not a neighbour
// whose name continues the root's, not a mount that has the root only as its ROOT field.
TEST(MountinfoFuzz, MountsOfARoot) {
  const std::string base = "/var/lib/vesk/containers/1700000000-7";
  std::vector<std::string> expected;  // of the last table made
  Fuzz(
      kSeed + 1,
      [&](FuzzGen& g) {
        expected.clear();
        std::string table;
        for (std::size_t n = g.Below(8); n > 0; --n) {
          std::string point;
          bool under = g.Chance(50);
          if (under) {
            point = base;
            for (std::size_t depth = g.Below(3); depth > 0; --depth)
              point += "/" + g.Bytes(10, "ab \t\n\r\v\\-_.0\x01");
            std::replace(point.begin(), point.end(), '\0', 'x');  // no file name holds one
            // A name part that is empty or holds a slash would not be one name; skip those.
            if (point.find("//") != std::string::npos || point.ends_with('/')) point = base;
            expected.push_back(point);
          } else {
            point = g.Chance(50) ? base + g.Pick({"2", "-x", "_y", ".d", "0/merged"})
                                 : "/var/lib/other";
          }
          const std::string root = !under && g.Chance(50) ? base : "/";
          std::string optional;
          for (std::size_t k = g.Below(3); k > 0; --k)
            optional += g.Pick({" shared:1", " master:12", " propagate_from:3", " unbindable"});
          table += fmt::format("{} {} 0:{} {} {} rw,relatime{} - {} {} {}\n", 20 + g.Below(999),
                               g.Below(99), g.Below(99), Mangle(root), Mangle(point), optional,
                               g.Pick({"overlay", "tmpfs", "proc"}),
                               g.Pick({"overlay", "none", "/dev/sda1"}),
                               g.Pick({"rw", "rw,lowerdir=/var/lib/vesk/images/a"}));
        }
        std::sort(expected.rbegin(), expected.rend());
        if (g.Chance(15)) {
          expected = {"?"};
          g.Mutate(table, std::array<std::string_view, 5>{" - ", "\\", "\\040", "\n", " "});
        }
        return table;
      },
      [&](const std::string& table) -> std::string {
        const auto points = MountPointsIn(table, base);
        if (expected == std::vector<std::string>{"?"}) return "";
        if (points != expected) {
          std::string shown;
          for (const auto& p : points)
            shown += " " + Quote(p);
          return "found" + shown;
        }
        return "";
      });
}

}  // namespace
}  // namespace vesk::daemon

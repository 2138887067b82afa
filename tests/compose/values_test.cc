// The value forms of a compose file: variables, short ports and volumes, sizes and durations,
// .env lines and the merge of several files.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "compose/forms.h"
#include "compose/interpolate.h"
#include "compose/merge.h"
#include "compose/quantities.h"
#include "compose/yaml.h"

namespace vesk::compose {
namespace {

// Builds a Lookup over a copy of the map, captured by value so the lambda outlives its argument. A
// name absent from the map yields nullopt, while a present name yields its value even when empty;
// the interpolation cases depend on telling "unset" apart from "set to empty".
Lookup From(std::map<std::string, std::string> env) {
  return [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ComposeValues, Interpolation) {
  // SET holds "v", EMPTY is set but empty, and UNSET is absent. With ":-" an empty value counts as
  // missing, so "${EMPTY:-d}" gives "d"; with "-" only an unset name is replaced, so "${EMPTY-d}"
  // gives "".
  const Lookup env = From({{"SET", "v"}, {"EMPTY", ""}});
  struct Case {
    std::string in, out, error;
  };
  // An empty error field means the input must succeed with out. "$$" yields a literal "$", a
  // trailing lone "$" stays as written, and a default may itself hold a variable:
  // "${UNSET:-${SET}x}" expands to "v" then "vx". ":?" rejects empty and unset values, while "?"
  // rejects only unset ones.
  const Case cases[] = {
      {"${SET}", "v", ""},
      {"$SET/x", "v/x", ""},
      {"a${UNSET}b", "ab", ""},
      {"${EMPTY:-d}", "d", ""},
      {"${EMPTY-d}", "", ""},
      {"${UNSET-d}", "d", ""},
      {"${UNSET:-${SET}x}", "vx", ""},
      {"${SET:+alt}${UNSET:+alt}", "alt", ""},
      {"$$SET costs $$5", "$SET costs $5", ""},
      {"${SET:?needed}", "v", ""},
      {"${EMPTY:?set it}", "", "required variable EMPTY is missing a value: set it"},
      {"${UNSET?gone}", "", "required variable UNSET is missing a value: gone"},
      {"${EMPTY?fine}", "", ""},
      {"${SET", "", "invalid interpolation format for ${SET"},
      {"${:-x}", "", "invalid interpolation format for ${:-x}"},
      {"100$", "100$", ""},
  };
  for (const auto& c : cases) {
    auto got = Interpolate(c.in, env);
    // The expected error selects the branch. ASSERT stops the test at the first failing case, and
    // the streamed input names which case failed.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.out) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), c.error) << c.in;
    }
  }
}

TEST(ComposeValues, InterpolationNamesTheValueAndLeavesKeysAlone) {
  // The key "${KEY}" is never interpolated, so it appears literally in the error path. With an
  // empty lookup, IMG is unset and its ":?" message becomes part of the error.
  auto root = ParseYAML("services:\n  ${KEY}:\n    image: ${IMG:?no image}\n", "f.yaml");
  ASSERT_TRUE(root);
  auto st = InterpolateTree(*root, From({}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "services.${KEY}.image: required variable IMG is missing a "
            "value: no image");
}

TEST(ComposeValues, ShortPorts) {
  struct Case {
    std::string in;
    std::vector<Port> out;
    std::string error;
  };
  const Case cases[] = {
      {"80", {{.target = 80}}, ""},
      {"8080:80", {{.target = 80, .published = "8080"}}, ""},
      {"127.0.0.1:5353:53/udp",
       {{.host_ip = "127.0.0.1", .target = 53, .published = "5353", .protocol = "udp"}},
       ""},
      {"127.0.0.1::80", {{.host_ip = "127.0.0.1", .target = 80}}, ""},
      {"9000-9001:80-81",
       {{.target = 80, .published = "9000"}, {.target = 81, .published = "9001"}},
       ""},
      {"9000-9009:80", {{.target = 80, .published = "9000-9009"}}, ""},
      {"80/sctp", {}, "invalid port \"80/sctp\": protocol \"sctp\" is neither tcp nor udp"},
      {"0:80", {}, "invalid port \"0:80\": \"0\" is not a port in 1-65535"},
      {"8080:http", {}, "invalid port \"8080:http\": \"http\" is not a port in 1-65535"},
      {"9000-9002:80-81", {}, "invalid port \"9000-9002:80-81\": the two ranges differ in length"},
  };
  for (const auto& c : cases) {
    auto got = ParseShortPort(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.out) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), c.error) << c.in;
    }
  }
}

TEST(ComposeValues, ShortVolumes) {
  struct Case {
    std::string in;
    Mount out;
    std::string error;
  };
  // A lone path gives a volume with no source. A source starting with "." or "/" gives a bind, and
  // any other source gives a named volume. "ro" sets read_only, "rw,z" is accepted with read_only
  // false, and four colon-separated parts are too many.
  const Case cases[] = {
      {"/data", {.type = "volume", .target = "/data"}, ""},
      {"db:/var/lib/db", {.type = "volume", .source = "db", .target = "/var/lib/db"}, ""},
      {"./static:/srv:ro",
       {.type = "bind", .source = "./static", .target = "/srv", .read_only = true},
       ""},
      {"/etc/x:/x:rw,z", {.type = "bind", .source = "/etc/x", .target = "/x"}, ""},
      {"db:relative",
       {},
       "invalid volume \"db:relative\": the mount point must be an absolute path"},
      {"a:/b:c:d", {}, "invalid volume \"a:/b:c:d\": too many colons"},
      {"a:/b:shared", {}, "invalid volume \"a:/b:shared\": mode \"shared\" is not supported"},
  };
  for (const auto& c : cases) {
    auto got = ParseShortMount(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.out) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), c.error) << c.in;
    }
  }
}

TEST(ComposeValues, SizesAndDurations) {
  // Suffixes ignore case and count in powers of 1024: 256M = 256 × 1048576 = 268435456, and 1.5k =
  // 1.5 × 1024 = 1536. "MiB" and "kb" use the same multiples, so 2kb = 2048.
  const std::pair<std::string, std::int64_t> sizes[] = {
      {"512", 512},   {"256M", 268435456}, {"256m", 268435456}, {"1g", 1073741824},
      {"1.5k", 1536}, {"64MiB", 67108864}, {"2kb", 2048}};
  for (const auto& [in, out] : sizes) {
    auto got = ParseBytes(in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, out) << in;
  }
  // An empty string, a suffix with no number, an unknown suffix and a negative size each fail.
  for (const char* bad : {"", "M", "12Q", "-1m"})
    EXPECT_FALSE(ParseBytes(bad)) << bad;

  // FormatDuration normalises what ParseDuration read: 90s becomes 1m30s, and 1h becomes 1h0m0s
  // with its zero parts shown. A bare "0" is accepted, but "10" without a unit is not.
  const std::pair<std::string, std::string> durations[] = {
      {"30s", "30s"},     {"90s", "1m30s"}, {"1m30s", "1m30s"}, {"1.5s", "1.5s"},
      {"500ms", "500ms"}, {"1h", "1h0m0s"}, {"0", "0s"},        {"2m", "2m0s"}};
  for (const auto& [in, out] : durations) {
    auto got = ParseDuration(in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(FormatDuration(*got), out) << in;
  }
  for (const char* bad : {"", "10", "5x", "s"})
    EXPECT_FALSE(ParseDuration(bad)) << bad;
}

TEST(ComposeValues, CommandLineWords) {
  auto words = SplitWords(R"(sh -c 'echo "a b"' "x\"y" c\ d)");
  ASSERT_TRUE(words);
  EXPECT_EQ(*words, (std::vector<std::string>{"sh", "-c", "echo \"a b\"", "x\"y", "c d"}));
  EXPECT_FALSE(SplitWords("echo 'open"));
}

TEST(ComposeValues, EnvFile) {
  // Comments and blank lines are skipped, and "export" plus spaces around "=" are trimmed. Single
  // quotes keep "$x" and "#" literally. Double quotes turn \t and \n into tab and newline. An
  // unquoted " #note" is cut off, and BARE, having no "=", adds no entry.
  auto env = ParseEnvFile(
      "# comment\n\nA=1\nexport B = two \nC='lit $x # kept'\nD=\"tab\\tnl\\n\"\nE=x #note\nBARE\n",
      ".env");
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_EQ(*env,
            (std::map<std::string, std::string>{
                {"A", "1"}, {"B", "two"}, {"C", "lit $x # kept"}, {"D", "tab\tnl\n"}, {"E", "x"}}));
  auto bad = ParseEnvFile("A=1\nB='open\n", ".env");
  ASSERT_FALSE(bad);
  // The error names the file, the 1-based line of the opening quote and the key.
  EXPECT_EQ(bad.error().message(), ".env: line 2: unterminated quoted value of B");
}

// Two files as the common tools merge them: the later one wins key by key, lists join, a
// service's volumes replace each other by mount point, a command is replaced whole, and a list
// environment merges with a map one.
TEST(ComposeValues, MergeOfTwoFiles) {
  auto base = ParseYAML(R"(services:
  web:
    image: web:1
    command: [serve, --slow]
    environment: [A=1, B=2]
    ports: ["80:80"]
    volumes: ["data:/data", "./a:/a"]
    depends_on: [db]
  db:
    image: db:1
)",
                        "base.yaml");
  auto over = ParseYAML(R"(services:
  web:
    image: web:2
    command: [serve]
    environment: {B: 3, C: 4}
    ports: ["80:80", "443:443"]
    volumes: ["./b:/a"]
    depends_on: {cache: {condition: service_healthy}}
  cache:
    image: cache:1
)",
                        "over.yaml");
  ASSERT_TRUE(base && over);
  // Merge(base, over) lets over win key by key; the checks below cover each list rule.
  const Node merged = Merge(*base, *over);
  const Node* web = merged.find("services")->find("web");
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(web->find("image")->value, "web:2");
  // The command is replaced whole: [serve] alone, not [serve, --slow, serve].
  ASSERT_EQ(web->find("command")->items.size(), 1u);
  const Node* env = web->find("environment");
  // A list environment in base and a map environment in over merge into a mapping. A keeps 1 from
  // base, B takes 3 from over, and C is added.
  ASSERT_EQ(env->kind, Node::Mapping);
  std::map<std::string, std::string> got;
  for (const auto& [k, v] : env->entries)
    got[k] = v.value;
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"A", "1"}, {"B", "3"}, {"C", "4"}}));
  std::vector<std::string> ports, volumes;
  for (const auto& p : web->find("ports")->items)
    ports.push_back(p.value);
  for (const auto& v : web->find("volumes")->items)
    volumes.push_back(v.value);
  EXPECT_EQ(ports, (std::vector<std::string>{"80:80", "443:443"}));
  // Volumes are matched by mount point: "./b:/a" replaces "./a:/a" in its place and "data:/data"
  // stays. The ports checked above hold "80:80" only once.
  EXPECT_EQ(volumes, (std::vector<std::string>{"data:/data", "./b:/a"}));
  const Node* deps = web->find("depends_on");
  // A list depends_on and a map depends_on merge into a mapping that keeps db from base and cache
  // from over.
  ASSERT_EQ(deps->kind, Node::Mapping);
  EXPECT_NE(deps->find("db"), nullptr);
  EXPECT_NE(deps->find("cache"), nullptr);
  // Services from either file survive: db exists only in base, cache only in over.
  EXPECT_NE(merged.find("services")->find("cache"), nullptr);
  EXPECT_NE(merged.find("services")->find("db"), nullptr);
}

TEST(ComposeValues, YAMLAnchorsAndMergeKeys) {
  // "<<: *common" copies the anchored keys into a, and a's own restart wins over them. b aliases
  // the whole mapping and so keeps "always".
  auto root = ParseYAML(R"(x-common: &common
  image: base:1
  restart: always
services:
  a:
    <<: *common
    restart: "no"
  b: *common
)",
                        "f.yaml");
  ASSERT_TRUE(root) << root.error().message();
  const Node* a = root->find("services")->find("a");
  EXPECT_EQ(a->find("image")->value, "base:1");
  EXPECT_EQ(a->find("restart")->value, "no");
  EXPECT_EQ(root->find("services")->find("b")->find("restart")->value, "always");
}

}  // namespace
}  // namespace vesk::compose

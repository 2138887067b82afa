// A project as Load reads it from files: the reference model of a typical stack, the keys it
// leaves out, the project's name, .env, profiles, the start order, and every refusal that must
// come before anything starts.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "compose/order.h"
#include "compose/output.h"
#include "compose/project.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace vesk::compose {
namespace {

void Write(const std::string& path, const std::string& text) {
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete before the next line reads it.
  std::ofstream(path) << text;
}

std::string Slurp(const std::string& path) {
  // A failed read gives an empty string; parsing that as JSON then throws, so a missing golden
  // file makes the test fail.
  return files::Read(path).value_or("");
}

// Removes the member at a dotted path ("services.web.scale") when it is there.
void Erase(nlohmann::json& j, const std::string& dotted) {
  // Each step takes the key up to the next dot. "services.web.scale" descends into "services",
  // then "web", then erases "scale". A missing intermediate key ends the walk with nothing
  // changed, and contains is checked first so operator[] does not create it.
  nlohmann::json* at = &j;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = dotted.find('.', start);
    const std::string key = dotted.substr(start, dot - start);
    if (dot == std::string::npos) {
      at->erase(key);
      return;
    }
    if (!at->contains(key)) return;
    at = &(*at)[key];
    start = dot + 1;
  }
}

// The reference model, without what this loader reports as not supported, is what it prints.
TEST(ComposeModel, ReferenceModelOfAStack) {
  // allProfiles loads every service whatever its profiles. The two variables fill the
  // interpolations in the stack file.
  LoadRequest request{.cwd = VESK_COMPOSE_DATA,
                      .files = {"web-stack.yaml"},
                      .name = "golden",
                      .environment = {{"GOLDEN_TAG", "1.2.3"}, {"GOLDEN_PORT", "8080"}},
                      .allProfiles = true};
  auto project = Load(request);
  ASSERT_TRUE(project) << project.error().message();
  ASSERT_TRUE(Check(*project));

  const std::vector<std::string> unsupported = {
      "secrets",
      "configs",
      "services.web.logging",
      "services.web.scale",
      "services.web.post_start",
      "services.web.pre_stop",
      "services.web.build.labels",
      "services.web.build.additional_contexts",
      "services.web.networks.frontend.priority",
      "services.web.deploy.replicas",
      "services.web.deploy.restart_policy",
      "services.web.deploy.resources.reservations",
      "services.db.secrets",
      "services.cache.configs",
      "networks.backend.ipam",
  };
  std::vector<std::string> want;
  for (const auto& k : unsupported)
    want.push_back(k + ": not supported");
  // Both lists are sorted, so the comparison does not depend on the order the loader reports them
  // in.
  std::vector<std::string> got = project->unsupported;
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);

  nlohmann::json golden =
      nlohmann::json::parse(Slurp(std::string(VESK_COMPOSE_DATA) + "/web-stack.golden.json"));
  for (const auto& k : unsupported)
    Erase(golden, k);
  // Placement is what the reference adds to any deploy; the subnet is the refused ipam's.
  Erase(golden, "services.web.deploy.placement");
  // The backend network stays in the model with an empty ipam object rather than no ipam member.
  golden["networks"]["backend"]["ipam"] = nlohmann::json::object();
  // Both sides are parsed JSON, so key order and whitespace do not matter. On a mismatch the JSON
  // patch from golden to mine is printed.
  const nlohmann::json mine = nlohmann::json::parse(FormatJSON(*project));
  EXPECT_EQ(mine, golden) << "diff: " << nlohmann::json::diff(golden, mine).dump(1);

  // The YAML form is the same model.
  auto yamlProject = FormatYAML(*project);
  EXPECT_NE(yamlProject.find("    image: \"example/web:1.2.3\"\n"), std::string::npos);
  EXPECT_NE(yamlProject.find("          memory: \"268435456\"\n"), std::string::npos);
}

struct Fixture {
  testing::TempDir dir;
  // Writes compose.yaml into the fixture's directory and loads from there. An empty name lets Load
  // derive the project name.
  Result<Project> Load(const std::string& yaml, std::map<std::string, std::string> env = {},
                       std::string name = "") {
    Write(dir.Join("compose.yaml"), yaml);
    return compose::Load({.cwd = dir.path(), .name = name, .environment = std::move(env)});
  }
};

TEST(ComposeModel, ProjectNameEnvFileAndProfiles) {
  Fixture f;
  Write(f.dir.Join(".env"), "TAG=from-dotenv\nPORT=81\n");
  auto p = f.Load(R"(name: My_App.Stack
services:
  web:
    image: web:${TAG}
    ports: ["${PORT}:80"]
    environment: [SHELL_ONLY]
  debug:
    image: tool
    profiles: [debug]
)",
                  {{"PORT", "8080"}, {"SHELL_ONLY", "yes"}});
  ASSERT_TRUE(p) << p.error().message();
  // "My_App.Stack" becomes "my_appstack": lower case, underscore kept, dot dropped.
  EXPECT_EQ(p->name, "my_appstack");
  const Service& web = p->services.at("web");
  EXPECT_EQ(web.image, "web:from-dotenv");  // .env fills in what the environment lacks
  ASSERT_EQ(web.ports.size(), 1u);
  EXPECT_EQ(web.ports[0].published, "8080");  // the environment wins over .env
  // A name listed without a value takes its value from the given environment.
  EXPECT_EQ(web.environment.at("SHELL_ONLY"), "yes");
  // Without any enabled profile, a service that has profiles is left out.
  EXPECT_FALSE(p->services.contains("debug"));
  EXPECT_EQ(p->networks.at("default").name, "my_appstack_default");

  auto withProfile =
      f.Load("services:\n  a:\n    image: a\n    profiles: [debug]\n  b:\n    image: b\n",
             {{"COMPOSE_PROFILES", "x,debug"}}, "");
  ASSERT_TRUE(withProfile);
  EXPECT_TRUE(withProfile->services.contains("a"));
  // Without a name: the directory's, normalised.
  EXPECT_EQ(withProfile->name, NormaliseName(f.dir.path().substr(5)));
  // Leading dash, space and dot are dropped and the rest is lower-cased.
  EXPECT_EQ(NormaliseName("-My Project.2"), "myproject2");
}

TEST(ComposeModel, EnvFileOfAService) {
  Fixture f;
  Write(f.dir.Join("web.env"), "A=file\nB=file\n");
  auto p = f.Load(
      "services:\n  web:\n    image: w\n    env_file: web.env\n    environment:\n      B: own\n");
  ASSERT_TRUE(p) << p.error().message();
  const auto& env = p->services.at("web").environment;
  EXPECT_EQ(env.at("A"), "file");
  // The env file supplies A and B, and the service's own environment entry overrides B.
  EXPECT_EQ(env.at("B"), "own");
}

TEST(ComposeModel, StartOrderPutsDependenciesFirst) {
  Fixture f;
  auto p = f.Load(R"(services:
  web: {image: w, depends_on: {api: {condition: service_healthy}}}
  api: {image: a, depends_on: [db, cache]}
  db: {image: d}
  cache: {image: c}
  other: {image: o}
)");
  ASSERT_TRUE(p) << p.error().message();
  // Only web and what it depends on, directly or through api, are ordered, each after its
  // dependencies. other is left out, while all five appear when no service is named.
  auto order = StartOrder(*p, {"web"});
  ASSERT_TRUE(order);
  EXPECT_EQ(*order, (std::vector<std::string>{"cache", "db", "api", "web"}));
  auto all = StartOrder(*p);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 5u);
  // Naming a service that does not exist gives an error instead of an order.
  EXPECT_FALSE(StartOrder(*p, {"nope"}));
}

// Each of these is refused before anything starts, with a message that says what and where.
TEST(ComposeModel, Refusals) {
  struct Case {
    std::string name, yaml, error;
  };
  const Case cases[] = {
      {"bad YAML with line and column", "services:\n  web:\n    image: a\n   bad: [\n",
       "compose.yaml: line 4, column 4: "},
      {"duplicate key", "services:\n  web: {image: a}\n  web: {image: b}\n",
       "compose.yaml: line 3, column 3: mapping key \"web\" already defined"},
      {"no services", "name: x\n", "no services defined"},
      {"unknown dependency", "services:\n  web: {image: a, depends_on: [dbx]}\n",
       "service \"web\" depends on undefined service \"dbx\""},
      {"cycle",
       "services:\n  a: {image: a, depends_on: [b]}\n  b: {image: b, depends_on: [c]}\n"
       "  c: {image: c, depends_on: [a]}\n",
       "dependency cycle detected: a -> b -> c -> a"},
      {"undefined network", "services:\n  web: {image: a, networks: [front]}\n",
       "service \"web\" refers to undefined network \"front\""},
      {"undefined volume", "services:\n  web: {image: a, volumes: [\"data:/data\"]}\n",
       "service \"web\" refers to undefined volume \"data\""},
      {"no image", "services:\n  web: {command: [x]}\n",
       "service \"web\" has neither an image nor a build context"},
      {"one container name twice",
       "services:\n  a: {image: a, container_name: x}\n  b: {image: b, container_name: x}\n",
       "services \"a\" and \"b\" both use the container name \"x\""},
      {"required variable", "services:\n  web: {image: \"${IMG:?set IMG}\"}\n",
       "services.web.image: required variable IMG is missing a value: set IMG"},
      {"bad port", "services:\n  web: {image: a, ports: [\"70000:80\"]}\n",
       "services.web.ports[0]: invalid port \"70000:80\": \"70000\" is not a port in 1-65535"},
      {"bad condition",
       "services:\n  web: {image: a, depends_on: {db: {condition: up}}}\n  db: {image: d}\n",
       "services.web.depends_on.db.condition must be service_started, service_healthy or "
       "service_completed_successfully"},
      {"bad restart", "services:\n  web: {image: a, restart: sometimes}\n",
       "services.web.restart must be no, always, unless-stopped or on-failure[:N]"},
      {"bad size", "services:\n  web: {image: a, mem_limit: lots}\n",
       "services.web.mem_limit: \"lots\" is not a size"},
      {"missing env file", "services:\n  web: {image: a, env_file: nope.env}\n",
       "services.web.env_file: env file "},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto p = f.Load(c.yaml);
    // A load error becomes a failed Status. Otherwise Check runs, and StartOrder runs only if
    // Check passes, so each case stops at the first stage that refuses.
    Status st = p ? Check(*p) : Status(Fail(p.error()));
    if (st && p) {
      auto order = StartOrder(*p);
      if (!order) st = Fail(order.error());
    }
    ASSERT_FALSE(st) << c.name;
    // Errors of the file itself start with its path, which the fixture's directory makes unique.
    const std::string& message = st.error().message();
    // The test matches a fragment of the message, and some fragments end where details vary, such
    // as the YAML error text or the env file's path.
    EXPECT_NE(message.find(c.error), std::string::npos) << c.name << ": " << message;
  }
}

TEST(ComposeModel, MissingFileAndDefaultNames) {
  Fixture f;
  // With no files named, Load searches the directory for the four default names and fails, naming
  // them all.
  auto none = compose::Load({.cwd = f.dir.path()});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "no compose file (compose.yaml, compose.yml, docker-compose.yaml or "
            "docker-compose.yml) in " +
                f.dir.path());
  auto missing = compose::Load({.cwd = f.dir.path(), .files = {"other.yaml"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "compose file " + f.dir.Join("other.yaml") + " not found");
  // docker-compose.yml, the last of the default names, is found when it is the only compose file
  // present.
  Write(f.dir.Join("docker-compose.yml"), "services:\n  a: {image: a}\n");
  auto found = compose::Load({.cwd = f.dir.path()});
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_TRUE(found->services.contains("a"));
}

// Several -f files: the later one overrides, and .env is the first file's directory's.
TEST(ComposeModel, SeveralFiles) {
  Fixture f;
  Write(f.dir.Join("a.yaml"), "services:\n  web: {image: w1, ports: [\"80:80\"]}\n");
  Write(f.dir.Join("b.yaml"), "services:\n  web: {image: w2}\n  db: {image: d}\n");
  auto p = compose::Load({.cwd = f.dir.path(), .files = {"a.yaml", "b.yaml"}, .name = "x"});
  ASSERT_TRUE(p) << p.error().message();
  // The later file's image replaces the earlier one, while web's ports from a.yaml are kept and db
  // from b.yaml is added.
  EXPECT_EQ(p->services.at("web").image, "w2");
  EXPECT_EQ(p->services.at("web").ports.size(), 1u);
  EXPECT_TRUE(p->services.contains("db"));
}

}  // namespace
}  // namespace vesk::compose

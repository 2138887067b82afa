// Service descriptions written as Kubernetes documents: object names, the documents every field
// leads to, checked by the API schemas and the validator's own rules, and the refusals.
#include "kube/manifests.h"

#include <gtest/gtest.h>

#include "kube/names.h"
#include "kube/validator.h"
#include "kube/yaml.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace vesk::kube {
namespace {

TEST(ObjectNameTest, NamesAreValidDeterministicAndKeepApartWhatDiffers) {
  struct Case {
    std::string text;
    std::string want;  // empty: only validity and the suffix rule are checked
  };
  // A 63-letter name passes unchanged and a 64-letter one is rewritten, which brackets the length
  // limit.
  const std::vector<Case> cases = {
      {"web", "web"},
      {"web-2", "web-2"},
      {"My_App", ""},
      {"my-app", "my-app"},
      {"--x--", ""},
      {"...", ""},
      {std::string(63, 'a'), std::string(63, 'a')},
      {std::string(64, 'a'), ""},
      {"Ünïcode naïve", ""},
  };
  for (const auto& c : cases) {
    const std::string got = ObjectName(c.text);
    EXPECT_TRUE(ValidName(got)) << c.text << " -> " << got;
    EXPECT_EQ(ObjectName(c.text), got) << "not deterministic: " << c.text;
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want) << c.text;
    } else {
      EXPECT_NE(got, c.text);
    }
  }
  // Texts that fold to the same letters stay apart.
  EXPECT_NE(ObjectName("My_App"), ObjectName("my.app"));
  // Two over-long texts that share a long prefix still get different names, each cut to exactly
  // kMaxName.
  EXPECT_NE(ObjectName(std::string(70, 'a')), ObjectName(std::string(71, 'a')));
  EXPECT_EQ(ObjectName(std::string(70, 'a')).size(), kMaxName);
}

// Fills every field. Env values with quotes, a newline, a #, a leading zero or nothing at all, and
// an arg starting "- ", test the YAML quoting.
Service Rich() {
  Service s;
  s.name = "Web_Shop";
  s.image = "127.0.0.1:5000/kube/web@sha256:" + std::string(64, 'a');
  s.env = {{"GREETING", "hello: \"world\"\n# not a comment"}, {"EMPTY", ""}, {"NUM", "0123"}};
  s.command = {"/bin/sh", "-c"};
  s.args = {"httpd -f -p 8080", "true", "- not a list"};
  s.working_dir = "/app";
  // 8080 is published twice, 53 uses UDP, and 9000 has published 0, which keeps it out of the
  // Service.
  s.ports = {{.container = 8080, .published = 80},
             {.container = 8080, .published = 8080},
             {.container = 53, .published = 53, .protocol = "UDP"},
             {.container = 9000, .published = 0}};
  // 256 << 20 bytes becomes "256Mi" and 0.5 CPU becomes "500m".
  s.limits = {.memory_bytes = 256LL << 20, .cpus = 0.5, .pids = 100};
  // Durations round up to whole seconds: 1500 ms gives period 2, 200 ms gives timeout 1, and 3 s
  // gives initial delay 3.
  s.health = HealthCheck{.command = {"wget", "-q", "-O-", "http://127.0.0.1:8080/"},
                         .interval = std::chrono::milliseconds(1500),
                         .timeout = std::chrono::milliseconds(200),
                         .start_period = std::chrono::seconds(3),
                         .retries = 2};
  s.stop_grace = std::chrono::seconds(20);
  // The anonymous volume yields no claim, and the read-only "logs" volume yields one.
  s.volumes = {{.kind = VolumeKind::kNamed, .name = "Shop_Data", .target = "/data"},
               {.kind = VolumeKind::kAnonymous, .target = "/var/cache"},
               {.kind = VolumeKind::kNamed, .name = "logs", .target = "/logs", .read_only = true}};
  return s;
}

std::string Write(testing::TempDir& tmp, const std::string& name,
                  const std::vector<Document>& docs) {
  // All documents go into a single file, so one validator run checks them together.
  std::string yaml;
  for (const auto& d : docs)
    yaml += ToYaml(d.body);
  const std::string path = tmp.Join(name);
  EXPECT_TRUE(files::Write(path, yaml));
  return path;
}

TEST(ManifestsTest, EveryFieldBecomesAValidDocument) {
  Service other;
  other.name = "worker";
  other.image = "busybox";
  other.volumes = {{.kind = VolumeKind::kNamed, .name = "Shop_Data", .target = "/shared"}};
  // worker mounts the same Shop_Data volume and has no ports.
  auto docs = Manifests({Rich(), other});
  ASSERT_TRUE(docs) << docs.error().message();
  std::vector<std::string> kinds;
  for (const auto& d : *docs)
    kinds.push_back(d.kind + " " + d.name);
  const std::string shop = ObjectName("Web_Shop");
  const std::string data = ObjectName("Shop_Data");
  // One claim for the volume both services mount; no Service for a service without ports.
  EXPECT_EQ(kinds, (std::vector<std::string>{"Deployment " + shop, "Service " + shop,
                                             "Deployment worker", "PersistentVolumeClaim logs",
                                             "PersistentVolumeClaim " + data}));
  testing::TempDir tmp;
  EXPECT_EQ(testing::ValidateDocuments({Write(tmp, "all.yaml", *docs)}), "valid 5 documents\n");

  const json::Value& c = (*docs)[0].body["spec"]["template"]["spec"]["containers"][0];
  EXPECT_EQ(c["resources"]["limits"], (json::Value{{"memory", "256Mi"}, {"cpu", "500m"}}));
  EXPECT_EQ(c["resources"]["requests"], c["resources"]["limits"]);
  EXPECT_EQ(c["livenessProbe"]["periodSeconds"], 2);
  EXPECT_EQ(c["livenessProbe"]["timeoutSeconds"], 1);
  EXPECT_EQ(c["livenessProbe"]["initialDelaySeconds"], 3);
  EXPECT_EQ(c["readinessProbe"], c["livenessProbe"]);
  // Only three container ports remain, while the Service still lists the three published ports
  // from 80, 8080 and 53.
  EXPECT_EQ(c["ports"].size(), 3u);  // 8080 once though published twice
  EXPECT_EQ((*docs)[0].body["spec"]["template"]["spec"]["terminationGracePeriodSeconds"], 20);
  const json::Value& svc = (*docs)[1].body["spec"];
  EXPECT_EQ(svc["type"], "ClusterIP");
  EXPECT_EQ(svc["ports"].size(), 3u);
  // A Service port is named from its protocol and published port, here tcp-80, and targets
  // container port 8080.
  EXPECT_EQ(
      svc["ports"][0],
      (json::Value{{"name", "tcp-80"}, {"port", 80}, {"targetPort", 8080}, {"protocol", "TCP"}}));
}

TEST(ManifestsTest, QuantitiesAreExactWhereTheyCanBe) {
  struct Case {
    std::int64_t bytes;
    std::string want;
  };
  // Exact binary multiples get a suffix, 3 << 29 bytes giving 1536Mi. 1000 is no multiple of 1024
  // and stays plain bytes.
  for (const auto& c : std::vector<Case>{
           {1LL << 30, "1Gi"}, {3LL << 29, "1536Mi"}, {1000, "1000"}, {64 << 10, "64Ki"}}) {
    EXPECT_EQ(MemoryQuantity(c.bytes), c.want) << c.bytes;
  }
  EXPECT_EQ(CpuQuantity(2), "2");
  EXPECT_EQ(CpuQuantity(1.25), "1250m");
  // Tiny fractions round up to 1m rather than to zero.
  EXPECT_EQ(CpuQuantity(0.0001), "1m");
}

TEST(ManifestsTest, RefusalsNameWhatCannotGo) {
  struct Case {
    std::vector<Service> services;
    std::string err;
  };
  Service bind;
  bind.name = "web";
  bind.image = "x";
  bind.volumes = {{.kind = VolumeKind::kBind, .source = "/home/dev/site", .target = "/www"}};
  Service a;
  a.name = "web";
  a.image = "x";
  Service vol1 = a;
  vol1.volumes = {{.kind = VolumeKind::kNamed, .name = "data", .target = "/d"}};
  Service vol2 = a;
  vol2.name = "api";
  // "DATA" differs from vol1's "data" only in case.
  vol2.volumes = {{.kind = VolumeKind::kNamed, .name = "DATA", .target = "/d"}};
  const std::vector<Case> cases = {
      {{bind},
       "service web: the bind mount /home/dev/site on /www has no equivalent in a cluster; use a "
       "named volume or bake the files into the image"},
      {{a, a}, "services web and web would both be named web"},
  };
  for (const auto& c : cases) {
    auto docs = Manifests(c.services);
    ASSERT_FALSE(docs) << c.err;
    EXPECT_EQ(docs.error().message(), c.err);
  }
  // Names that differ only in case get different object names, so both claims stay.
  auto docs = Manifests({vol1, vol2});
  ASSERT_TRUE(docs) << docs.error().message();
  // Two Deployments and two claims; no Service, since neither service has ports.
  EXPECT_EQ(docs->size(), 4u);
}

// The validator itself: each fixture breaks one rule it must catch.
TEST(ValidatorTest, CatchesWhatTheGeneratorMustNeverWrite) {
  // Starts from the generator's output for Rich and changes exactly one thing per case.
  auto docs = Manifests({Rich()});
  ASSERT_TRUE(docs);
  struct Case {
    std::string what;
    std::function<void(std::vector<Document>&)> breakit;
    std::string want;
  };
  // Returns a reference, so each case edits the pod spec in place.
  const auto pod = [](std::vector<Document>& d) -> json::Value& {
    return d[0].body["spec"]["template"]["spec"];
  };
  const std::vector<Case> cases = {
      {"schema", [&](auto& d) { pod(d)["containers"][0]["ports"][0]["containerPort"] = "80"; },
       "must be integer"},
      {"name", [](auto& d) { d[0].body["metadata"]["name"] = "Web"; }, "not a DNS-1123 label"},
      {"selector",
       [](auto& d) {
         // The selector no longer matches the template's labels.
         d[0].body["spec"]["selector"]["matchLabels"]["app.kubernetes.io/name"] = "x";
       },
       "selector is not among the template's labels"},
      {"restart", [&](auto& d) { pod(d)["restartPolicy"] = "Never"; }, "must restart Always"},
      {"ports", [](auto& d) { d[1].body["spec"]["ports"][1]["port"] = 80; }, "port 80/TCP twice"},
      {"quantity",
       [&](auto& d) { pod(d)["containers"][0]["resources"]["limits"]["memory"] = "1GB"; },
       "is no quantity"},
      {"claim", [](auto& d) { d.pop_back(); }, "is not generated"},
  };
  testing::TempDir tmp;
  for (const auto& c : cases) {
    // A fresh copy per case keeps each fixture to one broken rule.
    auto broken = *docs;
    c.breakit(broken);
    const std::string out = testing::ValidateDocuments({Write(tmp, c.what + ".yaml", broken)});
    EXPECT_NE(out.find(c.want), std::string::npos) << c.what << ": " << out;
  }
}

}  // namespace
}  // namespace vesk::kube

// The configuration a build gives its image is the store's one kept configuration: `vesk up`
// applies its user, stop signal and health check as for an imported image, a push carries it
// whole, a build FROM an imported image starts from the import's, and a delete removes it.
#include <nlohmann/json.hpp>

#include "e2e/runtime_fixture.h"
#include "image/test_registry.h"

namespace vesk {
namespace {

// The configuration kept in the store for an image; an empty object when there is none.
nlohmann::json Kept(const std::string& name) {
  auto text = files::Read("/var/lib/vesk/image-configs/" + name + ".json");
  auto doc = nlohmann::json::parse(text.value_or("{}"), nullptr, false);
  return doc.is_object() ? doc : nlohmann::json::object();
}

// One field of a kept configuration's "config" object; null when it is missing.
nlohmann::json Field(const nlohmann::json& kept, const std::string& field) {
  const auto config = kept.find("config");
  if (config == kept.end() || !config->is_object() || !config->contains(field)) return nullptr;
  return config->at(field);
}

class BuiltConfigTest : public testing::RuntimeFixture {
 protected:
  bool StartsDaemon() const override { return false; }

  void SetUp() override {
    RuntimeFixture::SetUp();
    certs_ = testing::TestCerts::Make(tmp_.path());
    registry_.emplace(tmp_.path(), certs_, testing::TestRegistry::Options{});
    ASSERT_TRUE(registry_->Start());
    ASSERT_TRUE(registry_->Push(VESK_TEST_IMAGE, "team/base"));
    setenv("VESK_REGISTRY_CA", certs_.ca.c_str(), 1);
    setenv("DOCKER_CONFIG", tmp_.Join("docker").c_str(), 1);
    ASSERT_TRUE(daemon_.Start());
  }

  testing::TempDir tmp_;
  testing::TestCerts certs_;
  std::optional<testing::TestRegistry> registry_;
};

TEST_F(BuiltConfigTest, UpPushAndFromUseTheBuildsConfiguration) {
  const std::string ref = registry_->host() + "/team/base:1.0";
  const std::string dir = Project("web", "");
  ASSERT_TRUE(files::Write(
      dir + "/Dockerfile",
      "FROM " + ref +
          "\n"
          "RUN echo 'app:x:1000:1000::/:/bin/sh' >> /etc/passwd && echo 'app:x:1000:' >> "
          "/etc/group\n"
          "EXPOSE 8080\n"
          "LABEL org.example.role=web\n"
          "VOLUME /data\n"
          "STOPSIGNAL SIGUSR1\n"
          "USER app\n"
          "HEALTHCHECK --interval=100ms --retries=1 CMD false\n"
          "CMD [\"sh\", \"-c\", \"trap 'exit 9' USR1; trap '' TERM; while :; do sleep 0.1; "
          "done\"]\n"));
  auto built = Vesk(dir, {"build", "-name", "web"});
  ASSERT_EQ(built.exit_code, 0) << built.out << built.err;

  // A build FROM an imported image starts from the import's configuration.
  const std::string plain = Project("plain", "");
  ASSERT_TRUE(files::Write(plain + "/Dockerfile", "FROM " + ref + "\nLABEL only=this\n"));
  auto made = Vesk(plain, {"build", "-name", "plain"});
  ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
  EXPECT_EQ(Field(Kept("plain"), "Cmd"), nlohmann::json::array({"/bin/sh"})) << Kept("plain");

  // up applies the image's user, waits for its check and stops it with its signal.
  const std::string project = Project("run", "USE_IMAGE web\nNAME web\n");
  auto up = Vesk(project, {"up", "-wait"});
  EXPECT_NE(up.exit_code, 0);
  EXPECT_NE(up.err.find("is unhealthy"), std::string::npos) << up.out << up.err;
  auto uid = Vesk(project, {"exec", "-name", "web", "--", "id", "-u"});
  EXPECT_EQ(uid.out, "1000\n") << uid.err;
  auto down = Vesk(project, {"down"});
  EXPECT_EQ(down.exit_code, 0) << down.err;
  const std::string ps = Vesk(project, {"ps", "-a"}).out;
  EXPECT_NE(ps.find("exited (9)"), std::string::npos) << ps;

  // A push carries the build's configuration, without the store's own keys.
  const std::string pushed = registry_->host() + "/team/web:1";
  auto push = Vesk(dir, {"image", "push", "-name", "web", "-ref", pushed});
  ASSERT_EQ(push.exit_code, 0) << push.out << push.err;
  auto back = Vesk(dir, {"image", "import", "-name", "back", "-ref", pushed});
  ASSERT_EQ(back.exit_code, 0) << back.out << back.err;
  const nlohmann::json config = Kept("back");
  for (const char* key : {"vesk_tree", "vesk_key"})
    EXPECT_FALSE(config.contains(key)) << config;
  const nlohmann::json want = Kept("web");
  for (const char* field :
       {"User", "StopSignal", "Healthcheck", "ExposedPorts", "Labels", "Volumes", "Cmd"}) {
    EXPECT_FALSE(Field(want, field).is_null()) << field << want;
    EXPECT_EQ(Field(config, field), Field(want, field)) << field << config;
  }

  // A delete leaves no configuration behind, nor one an earlier build kept apart.
  ASSERT_TRUE(files::MkdirAll("/var/lib/vesk/build/configs"));
  ASSERT_TRUE(files::Write("/var/lib/vesk/build/configs/plain.json", "{}"));
  auto deleted = Vesk(dir, {"image", "delete", "-name", "plain"});
  ASSERT_EQ(deleted.exit_code, 0) << deleted.err;
  for (const char* left :
       {"/var/lib/vesk/image-configs/plain.json", "/var/lib/vesk/build/configs/plain.json"}) {
    EXPECT_NE(access(left, F_OK), 0) << left;
  }
}

}  // namespace
}  // namespace vesk

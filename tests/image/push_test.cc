// vesk image push and vesk image save through a running veskd: what leaves the store comes back
// through vesk image import as the same tree and configuration, a second push of an unchanged
// image finds every blob in place, and the common tool (podman) pulls and loads the results.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "image/import_fixture.h"
#include "image/podman.h"

namespace vesk {
namespace {

// The image configuration's "config" object as kept in the store for an image.
nlohmann::json KeptConfig(const std::string& name) {
  auto text = files::Read("/var/lib/vesk/image-configs/" + name + ".json");
  if (!text) return "no configuration kept for " + name;
  return nlohmann::json::parse(*text).value("config", nlohmann::json());
}

class PushTest : public ImportTest {
 protected:
  void SetUp() override {
    // Chunks small enough that the base layer goes up in several, and the configuration whole.
    setenv("VESK_PUSH_CHUNK_BYTES", "262144", 1);
    ImportTest::SetUp();
    if (HasFatalFailure()) return;
    auto imported =
        Vesk({"image", "import", "-name", "app", "-ref", registry_->host() + "/team/app:v2"});
    ASSERT_EQ(imported.exit_code, 0) << imported.err;
    // What ustar alone cannot hold: a path past 255 bytes, a link target past 100, a name that
    // is not ASCII, an owner past 2097151, and a hard link made after the tree.
    const std::string app = std::string(kImages) + "/app";
    const std::string deep = app + "/deep/" + std::string(120, 'd') + "/" + std::string(120, 'e');
    ASSERT_TRUE(files::MkdirAll(deep));
    ASSERT_TRUE(files::Write(deep + "/" + std::string(90, 'f'), "deep"));
    ASSERT_EQ(symlink(std::string(150, 'l').c_str(), (app + "/longlink").c_str()), 0);
    ASSERT_TRUE(files::Write(app + "/www/caf\xc3\xa9.html", "accent"));
    ASSERT_EQ(chown((app + "/www/caf\xc3\xa9.html").c_str(), 3000000, 3000001), 0);
    ASSERT_EQ(link((app + "/etc/passwd").c_str(), (app + "/etc/passwd-").c_str()), 0);
    want_tree_ = Tree(app);
    want_config_ = KeptConfig("app");
    ASSERT_TRUE(want_config_.contains("Healthcheck")) << want_config_;
  }

  // Imports what was pushed or saved under a new name and compares it with app.
  void ExpectSameImage(const std::string& name, std::vector<std::string> from) {
    std::vector<std::string> args = {"image", "import", "-name", name};
    args.insert(args.end(), from.begin(), from.end());
    auto done = Vesk(args);
    ASSERT_EQ(done.exit_code, 0) << name << ": " << done.out << done.err;
    EXPECT_EQ(Tree(std::string(kImages) + "/" + name), want_tree_) << name;
    EXPECT_EQ(KeptConfig(name), want_config_) << name;
  }

  testing::Podman& P() {
    if (!podman_) podman_ = std::make_unique<testing::Podman>(tmp_, registry_->host(), certs_.ca);
    return *podman_;
  }
  std::string Podman(std::vector<std::string> args) { return P().Run(std::move(args)); }

  // What podman read of the configuration, in one line.
  std::string PodmanConfig(const std::string& image) {
    return Podman({"image", "inspect", "--format",
                   "{{.Config.Cmd}} {{.Config.WorkingDir}} {{.Config.User}} {{.Config.StopSignal}} "
                   "{{.Config.Env}} {{.Config.Labels}}",
                   image});
  }

  std::string want_tree_;
  nlohmann::json want_config_;
  std::unique_ptr<testing::Podman> podman_;
};

constexpr const char* kPodmanSees =
    "[httpd -f -p 80] /www 0:0 SIGQUIT [PATH=/usr/local/bin:/usr/bin:/bin GREETING=hello] "
    "map[org.example.team:web]\n";

TEST_F(PushTest, PushedImageComesBackWholeAndASecondPushUploadsNothing) {
  const std::string ref = registry_->host() + "/out/app:v3";
  auto first = Vesk({"image", "push", "-name", "app", "-ref", ref});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("\r\33[KPushing image app done\nImage app pushed to " + ref +
                           " (2 of 2 blobs uploaded)\nDigest: sha256:"),
            std::string::npos)
      << first.out;
  const std::string digest = first.out.substr(first.out.find("Digest: "));

  // The same tree again, under another tag and to another repository of the same registry.
  for (const std::string& again :
       {registry_->host() + "/out/app:v4", registry_->host() + "/out/app:v3"}) {
    auto second = Vesk({"image", "push", "-name", "app", "-ref", again});
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_NE(second.out.find("(0 of 2 blobs uploaded)\n"), std::string::npos) << second.out;
    EXPECT_EQ(second.out.substr(second.out.find("Digest: ")), digest);
  }

  ExpectSameImage("back", {"-ref", ref});
  ExpectSameImage("bydigest", {"-ref", registry_->host() + "/out/app@" + digest.substr(8, 71)});
  const std::string pulled = Podman({"pull", "--quiet", "--cert-dir", P().CertDir(), ref});
  EXPECT_FALSE(pulled.starts_with("FAILED") || pulled.starts_with("ERR")) << pulled;
  EXPECT_EQ(PodmanConfig(ref), kPodmanSees);
}

TEST_F(PushTest, RefusalsNameWhatIsWrong) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"image", "push", "-name", "missing", "-ref", registry_->host() + "/out/x:1"},
       "image missing not found\n"},
      {{"image", "push", "-name", "app"}, "registry reference required (-ref)\n"},
      {{"image", "push", "-name", "app", "-ref", registry_->host() + "/Out/x:1"}, ""},
      {{"image", "push", "-name", "app", "-ref",
        registry_->host() + "/out/x@sha256:" + std::string(64, 'a')},
       ""},
      {{"image", "save", "-name", "missing", "-file", tmp_.Join("x.tar")},
       "image missing not found\n"},
      {{"image", "save", "-name", "app", "-file", tmp_.Join("x.tar"), "-format", "zip"},
       "unknown archive format zip (docker-archive or oci-archive)\n"},
      {{"image", "save", "-name", "app", "-file", tmp_.Join("no/such/dir/x.tar")}, ""},
  };
  for (const auto& c : cases) {
    auto done = Vesk(c.args);
    EXPECT_EQ(done.exit_code, 1) << fmt::format("{}", fmt::join(c.args, " "));
    if (!c.err.empty()) {
      EXPECT_EQ(done.err, c.err) << fmt::format("{}", fmt::join(c.args, " "));
    }
    EXPECT_NE(done.err, "") << fmt::format("{}", fmt::join(c.args, " "));
  }
  EXPECT_FALSE(files::Exists(tmp_.Join("x.tar")));
  EXPECT_FALSE(files::Exists(tmp_.Join("x.tar.tmp")));
}

TEST_F(PushTest, SavedArchivesLoadHereAndInPodmanAndRepeatByteForByte) {
  for (const std::string& format : std::vector<std::string>{"docker-archive", "oci-archive"}) {
    SCOPED_TRACE(format);
    const std::string tar = tmp_.Join(format + ".tar");
    auto saved = Vesk({"image", "save", "-name", "app", "-file", tar, "-format", format});
    ASSERT_EQ(saved.exit_code, 0) << saved.out << saved.err;
    EXPECT_TRUE(saved.out.ends_with("Image app saved to " + tar + " (" + format + ")\n"))
        << saved.out;
    const std::string bytes = files::Read(tar).value();
    ASSERT_EQ(Vesk({"image", "save", "-name", "app", "-file", tar, "-format", format}).exit_code,
              0);
    EXPECT_TRUE(files::Read(tar).value() == bytes) << "a second save wrote other bytes";
    EXPECT_FALSE(files::Exists(tar + ".tmp"));

    ExpectSameImage(format == "docker-archive" ? "fromdocker" : "fromoci", {"-file", tar});
    const std::string loaded = Podman({"load", "--quiet", "-i", tar});
    EXPECT_NE(loaded.find("app:latest"), std::string::npos) << loaded;
    EXPECT_EQ(PodmanConfig("app:latest"), kPodmanSees);
    EXPECT_EQ(Podman({"rmi", "app:latest"}).substr(0, 6), "Untagg");
  }
}

}  // namespace
}  // namespace vesk

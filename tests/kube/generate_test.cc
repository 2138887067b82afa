// vesk kube generate through a running veskd, in a VeskFile project whose COPY folder serves a
// page: the image is baked and pushed to the local TLS registry, the documents pass the API
// schemas and the validator's rules, and podman plays them: the page answers through the pod's
// port, the project's env and volume are in place, and the play's --down removes it.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "image/import_fixture.h"
#include "image/podman.h"
#include "kube/validator.h"

namespace vesk {
namespace {

// Imports the "app" image through the running daemon and builds a VeskFile project in a temporary
// folder. The tests generate cluster documents from that project.
class GenerateTest : public ImportTest {
 protected:
  void SetUp() override {
    ImportTest::SetUp();
    // A fatal failure in the base SetUp returns only from that call, so this check stops the
    // import from running on a broken fixture.
    if (HasFatalFailure()) return;
    auto imported =
        Vesk({"image", "import", "-name", "app", "-ref", registry_->host() + "/team/app:v2"});
    ASSERT_EQ(imported.exit_code, 0) << imported.err;
    // site/index.html is the page that COPY ./site bakes in and httpd later serves from /app.
    project_ = tmp_.Join("shop");
    ASSERT_TRUE(files::MkdirAll(project_ + "/site"));
    ASSERT_TRUE(files::Write(project_ + "/site/index.html", "the shop's own page\n"));
  }

  // vesk in the project directory.
  process::Completed InProject(std::vector<std::string> args) {
    // sh receives the project path as $0 and vesk with its arguments as "$@". It changes directory
    // without quoting anything by hand, and exec passes vesk's exit code through unchanged.
    std::vector<std::string> argv = {"sh", "-c", "cd \"$0\" && exec \"$@\"", project_, kVesk};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv[0], {argv.begin() + 1, argv.end()});
  }

  // extra appends VeskFile lines to a project whose port, env, volume and health check the first
  // test checks after play.
  void WriteProject(const std::string& extra) {
    ASSERT_TRUE(files::Write(project_ + "/VeskFile",
                             "USE_IMAGE app\n"
                             "NAME Shop_Web\n"
                             "COPY ./site\n"
                             "START_WITH [\"httpd\", \"-f\", \"-p\", \"18080\", \"-h\", \"/app\"]\n"
                             "SET_ENV GREETING2=from the project\n"
                             "OPEN_PORT 18080:18080\n"
                             "VOLUME shop_data:/data\n"
                             "HEALTHCHECK interval=2s [\"cat\", \"/app/index.html\"]\n" +
                                 extra));
  }

  std::string project_;
};

TEST_F(GenerateTest, TheProjectRunsFromItsDocuments) {
  WriteProject("");
  const std::string out = tmp_.Join("k8s");
  auto generated =
      InProject({"kube", "generate", "-registry", registry_->host() + "/kube", "-o", out});
  ASSERT_EQ(generated.exit_code, 0) << generated.out << generated.err;
  // NAME Shop_Web becomes the object name shop-web, which starts the written file's name.
  const auto wrote = generated.out.find("Wrote " + out + "/shop-web-");
  ASSERT_NE(wrote, std::string::npos) << generated.out;
  // Offset 6 skips "Wrote ", and the substring runs to the end of that output line, leaving only
  // the YAML path.
  const std::string yaml_path =
      generated.out.substr(wrote + 6, generated.out.find('\n', wrote) - wrote - 6);
  const std::string yaml = files::Read(yaml_path).value();
  // By digest, from the registry it was pushed to.
  EXPECT_NE(yaml.find("image: \"" + registry_->host() + "/kube/"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("@sha256:"), std::string::npos) << yaml;
  // The validator must report three documents, all accepted.
  EXPECT_EQ(testing::ValidateDocuments({yaml_path}), "valid 3 documents\n") << yaml;

  // podman gets the registry's CA so that kube play can pull by digest over TLS.
  testing::Podman podman(tmp_, registry_->host(), certs_.ca);
  const std::string played =
      podman.Run({"kube", "play", "--cert-dir", podman.CertDir(), yaml_path});
  ASSERT_FALSE(played.starts_with("FAILED")) << played;
  std::string page;
  // Polls up to 200 times, 100 ms apart, each curl capped at 2 s, until httpd inside the pod
  // answers.
  for (int i = 0; i < 200 && page != "the shop's own page\n"; ++i) {
    auto got = process::Output({"curl", "-s", "--max-time", "2", "http://127.0.0.1:18080/"});
    page = got ? *got : "";
    if (page != "the shop's own page\n")
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(page, "the shop's own page\n");
  std::string container;
  std::istringstream names(podman.Run({"ps", "--format", "{{.Names}}"}));
  for (std::string l; std::getline(names, l);) {
    // The pod's infra container is skipped; the last other name is the service's container.
    if (l.find("infra") == std::string::npos) container = l;
  }
  ASSERT_FALSE(container.empty()) << podman.Run({"ps", "-a"});
  const std::string env = podman.Run({"exec", container, "env"});
  EXPECT_NE(env.find("GREETING2=from the project\n"), std::string::npos) << env;
  // GREETING must still be present beside the project's GREETING2.
  EXPECT_NE(env.find("GREETING=hello\n"), std::string::npos) << env;
  // Writing and reading back in /data shows the claim is mounted writable.
  EXPECT_EQ(podman.Run({"exec", container, "sh", "-c", "echo kept > /data/f && cat /data/f"}),
            "kept\n");
  EXPECT_NE(podman.Run({"volume", "ls", "--format", "{{.Name}}"}).find("shop-data-"),
            std::string::npos);

  // --down must leave no pods and no containers, stopped ones included.
  const std::string down = podman.Run({"kube", "play", "--down", yaml_path});
  EXPECT_FALSE(down.starts_with("FAILED")) << down;
  EXPECT_EQ(podman.Run({"pod", "ps", "-q"}), "");
  EXPECT_EQ(podman.Run({"ps", "-aq"}), "");
}

TEST_F(GenerateTest, ABindMountIsRefusedByNameBeforeAnythingIsPushed) {
  WriteProject("VOLUME ./logs:/logs\n");
  // The generated error names the service and the bind mount's absolute host path.
  auto generated = InProject({"kube", "generate", "-registry", registry_->host() + "/kube"});
  EXPECT_EQ(generated.exit_code, 1);
  EXPECT_EQ(generated.err, "service Shop_Web: the bind mount " + project_ +
                               "/logs on /logs has no equivalent in a cluster; use a named volume "
                               "or bake the files into the image\n");
  // The catalog still lists team/app but nothing under kube/, so the refusal comes before any
  // push.
  auto catalog = process::Output(
      {"curl", "-s", "--cacert", certs_.ca, "https://" + registry_->host() + "/v2/_catalog"});
  ASSERT_TRUE(catalog);
  EXPECT_NE(catalog->find("team/app"), std::string::npos) << *catalog;
  EXPECT_EQ(catalog->find("kube/"), std::string::npos) << *catalog;
}

}  // namespace
}  // namespace vesk

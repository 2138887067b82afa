// `vesk up` of a project whose image is not local: the daemon pulls it through the real registry
// path (Debian's docker-registry over TLS from the test CA, VESK_REGISTRY and VESK_REGISTRY_CA
// inherited by the daemon), the client shows the progress lines, and the container runs on the
// pulled root.
#include <regex>

#include "e2e/runtime_fixture.h"
#include "image/test_registry.h"
#include "util/quote.h"

namespace vesk {
namespace {

class PullTest : public testing::RuntimeFixture {
 protected:
  bool StartsDaemon() const override { return false; }

  void SetUp() override {
    RuntimeFixture::SetUp();
    // The test image plus a layer with a start script and a loop that ends on SIGTERM.
    const std::string layer = tmp_.Join("layer");
    ASSERT_TRUE(files::MkdirAll(layer));
    ASSERT_TRUE(files::Write(layer + "/container_init.sh", "#!/bin/sh\nexec \"$@\"\n", 0755));
    ASSERT_TRUE(files::Write(layer + "/loop.sh", testing::kLoopScript, 0755));
    const std::string image = tmp_.Join("image");
    ASSERT_EQ(testing::Cmd({std::string(VESK_SOURCE_DIR) + "/tests/e2e/add-test-layer",
                            VESK_TEST_IMAGE, layer, image}),
              "");
    certs_ = testing::TestCerts::Make(tmp_.path());
    registry_.emplace(tmp_.path(), certs_, testing::TestRegistry::Options{});
    ASSERT_TRUE(registry_->Start());
    ASSERT_TRUE(registry_->Push(image, "vesk/web"));
    setenv("VESK_REGISTRY", "127.0.0.1:5000/vesk/", 1);
    setenv("VESK_REGISTRY_CA", certs_.ca.c_str(), 1);
    setenv("DOCKER_CONFIG", tmp_.Join("docker").c_str(), 1);
    ASSERT_TRUE(daemon_.Start());
  }

  testing::TempDir tmp_;
  testing::TestCerts certs_;
  std::optional<testing::TestRegistry> registry_;
};

TEST_F(PullTest, UpPullsAMissingImageWithProgressLines) {
  const std::string dir = Project("web", "USE_IMAGE web\nNAME pulled\nSTART_WITH [\"/loop.sh\"]\n");
  auto up = Vesk(dir, {"up"});
  ASSERT_EQ(up.exit_code, 0) << up.out << up.err;
  // The announcement, any number of spinner frames, the final frame, then the start.
  const std::regex progress(
      "Image web is not local, downloading 127\\.0\\.0\\.1:5000/vesk/web:1\\.0\n"
      "(\r\x1b\\[KDownloading image web [|/\\\\-])*"
      "\r\x1b\\[KDownloading image web done\n"
      "Image web ready\n"
      "Network vesk0 ready\n"
      "Container [0-9]+-[0-9]+ started\nName: pulled\nIP: 10\\.20\\.1\\.2\n");
  EXPECT_TRUE(std::regex_match(up.out, progress)) << Quote(up.out);
  EXPECT_EQ(Vesk(dir, {"exec", "-name", "pulled", "--", "cat", "/etc/motd"}).out,
            "vesk test image\n");

  // Once local, the image is used as it is.
  const std::string other =
      Project("other", "USE_IMAGE web\nNAME other\nSTART_WITH [\"/loop.sh\"]\n");
  auto second = Vesk(other, {"up"});
  EXPECT_TRUE(second.out.starts_with("Network vesk0 ready\nContainer ")) << second.out;
  EXPECT_EQ(Vesk(other, {"down"}).out, "Container stopped\n");
  EXPECT_EQ(Vesk(dir, {"down"}).out, "Container stopped\n");

  // An image the registry does not have ends the request with the pull's own words.
  const std::string ghost = Project("ghost", "USE_IMAGE ghost\n");
  auto failed = Vesk(ghost, {"up"});
  const std::string why =
      "GET https://127.0.0.1:5000/v2/vesk/ghost/manifests/1.0: MANIFEST_UNKNOWN: manifest "
      "unknown";
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_TRUE(failed.out.starts_with(
      "Image ghost is not local, downloading 127.0.0.1:5000/vesk/ghost:1.0\n"))
      << failed.out;
  EXPECT_TRUE(failed.out.ends_with("\r\33[KDownloading image ghost failed: " + why + "\n"))
      << failed.out;
  EXPECT_EQ(failed.err, why + "\n");
  ExpectNothingLeft();
}

}  // namespace
}  // namespace vesk

// FROM a reference that is not in the store: the image is imported first, as `image import -ref`
// imports it, from the local TLS registry.
#include "e2e/runtime_fixture.h"
#include "image/test_registry.h"

namespace vesk {
namespace {

class FromReferenceTest : public testing::RuntimeFixture {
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

TEST_F(FromReferenceTest, AMissingBaseIsImportedFirst) {
  const std::string dir = Project("ref", "");
  ASSERT_TRUE(files::Write(dir + "/Dockerfile",
                           "FROM 127.0.0.1:5000/team/base:1.0\n"
                           "RUN cat /etc/motd > /copied-motd\n"));
  auto built = Vesk(dir, {"build", "-name", "fromref"});
  ASSERT_EQ(built.exit_code, 0) << built.out << built.err;
  EXPECT_NE(built.out.find("Importing image 127.0.0.1:5000/team/base:1.0\n"), std::string::npos)
      << built.out;
  EXPECT_EQ(files::Read("/var/lib/vesk/images/fromref/copied-motd").value_or(""),
            "vesk test image\n");
  // The base stays in the store under its reference, for the next build.
  EXPECT_NE(Vesk(dir, {"image", "list"}).out.find("127.0.0.1_5000_team_base_1.0"),
            std::string::npos);
  auto again = Vesk(dir, {"build", "-name", "fromref"});
  EXPECT_EQ(again.out.find("Importing"), std::string::npos) << again.out;
}

}  // namespace
}  // namespace vesk

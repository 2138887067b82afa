// PullImage against Debian's docker-registry serving the busybox test image, once open and once
// behind htpasswd Basic authentication with credentials from the container-tool store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "api/image.h"
#include "image/test_registry.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace vesk::api {
namespace {

namespace fs = std::filesystem;

class RegistryTest : public ::testing::Test {
 protected:
  // VESK_REGISTRY gives the host and repository prefix, so PullImage("busybox") asks for
  // /v2/vesk/busybox/manifests/1.0, as the error messages below show. DOCKER_CONFIG points at an
  // empty directory of the test.
  void SetUp() override {
    ASSERT_STREQ(std::getenv("VESK_SANDBOXED"), "1") << "run through tests/harness/sandbox";
    setenv("VESK_REGISTRY", "127.0.0.1:5000/vesk/", 1);
    setenv("VESK_REGISTRY_CA", certs_.ca.c_str(), 1);
    setenv("DOCKER_CONFIG", tmp_.Join("docker").c_str(), 1);
    ASSERT_TRUE(files::MkdirAll(tmp_.Join("docker")));
  }

  // Checks the unpacked tree: mode, size, relative symlink targets, the standard directories and
  // passwd contents. It also checks that no .tmp or .lock entry is left beside the image
  // directory.
  static void ExpectBusybox(const std::string& name) {
    const std::string root = std::string(kImagesDir) + "/" + name;
    struct stat st {};
    ASSERT_EQ(stat((root + "/bin/busybox").c_str(), &st), 0);
    // Masking with 07777 keeps the permission bits and the setuid, setgid and sticky bits and
    // drops the file-type bits, so a stray special bit would also fail.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_GT(st.st_size, 100000);
    EXPECT_EQ(fs::read_symlink(root + "/bin/sh"), "busybox");
    EXPECT_EQ(fs::read_symlink(root + "/sbin/init"), "../bin/busybox");
    for (const char* dir : {"proc", "sys", "dev", "etc", "tmp"}) {
      EXPECT_TRUE(fs::is_directory(root + "/" + dir)) << dir;
    }
    EXPECT_EQ(files::Read(root + "/etc/passwd").value(), "root:x:0:0:root:/root:/bin/sh\n");
    EXPECT_FALSE(files::Exists(root + ".tmp"));
    EXPECT_FALSE(files::Exists(root + ".lock"));
  }

  testing::TempDir tmp_;
  testing::TestCerts certs_ = testing::TestCerts::Make(tmp_.path());
};

TEST_F(RegistryTest, PullsTheBusyboxImageFromAnOpenRegistry) {
  // Empty Options leave the default port 5000, which matches VESK_REGISTRY, and no authentication.
  testing::TestRegistry reg(tmp_.path(), certs_, {});
  ASSERT_TRUE(reg.Start());
  ASSERT_TRUE(reg.Push(VESK_TEST_IMAGE, "vesk/busybox"));
  EXPECT_TRUE(Ping());
  Status st = PullImage("busybox");
  ASSERT_TRUE(st) << st.error().message();
  ExpectBusybox("busybox");
  EXPECT_TRUE(ImageExists("busybox"));

  // The message joins the method, the full URL, and the registry's own error code and message.
  Status missing = PullImage("nothing-here");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "GET https://127.0.0.1:5000/v2/vesk/nothing-here/manifests/1.0: MANIFEST_UNKNOWN: "
            "manifest unknown");
}

TEST_F(RegistryTest, BasicAuthenticationTakesCredentialsFromTheStore) {
  testing::TestRegistry reg(tmp_.path(), certs_,
                            {.port = 5000, .user = "dev", .password = "s3cret"});
  ASSERT_TRUE(reg.Start());
  ASSERT_TRUE(reg.Push(VESK_TEST_IMAGE, "vesk/busybox"));
  EXPECT_TRUE(Ping());  // 401 counts as reachable

  Status anonymous = PullImage("busybox");
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(anonymous.error().message(),
            "GET https://127.0.0.1:5000/v2/vesk/busybox/manifests/1.0: UNAUTHORIZED: "
            "authentication required");
  // A failed anonymous pull must leave nothing in the image directory.
  EXPECT_TRUE(fs::is_empty(kImagesDir));

  // "auths" keyed by a URL of the host, the password in base64 "user:password".
  ASSERT_TRUE(
      files::Write(tmp_.Join("docker/config.json"),
                   R"({"auths":{"https://127.0.0.1:5000/v1/":{"auth":"ZGV2OnMzY3JldA=="}}})"));
  Status st = PullImage("busybox");
  ASSERT_TRUE(st) << st.error().message();
  ExpectBusybox("busybox");

  // A credential helper named for the host wins over "auths"; it gets the host on stdin.
  const std::string bin = tmp_.Join("bin");
  ASSERT_TRUE(files::MkdirAll(bin));
  // The helper exits 1 unless its argument is "get" and the line on stdin is the host with its
  // port; otherwise it prints the username and secret as JSON.
  ASSERT_TRUE(files::Write(bin + "/docker-credential-fake",
                           "#!/bin/sh\nread host\n[ \"$1 $host\" = \"get 127.0.0.1:5000\" ] || "
                           "exit 1\necho '{\"Username\":\"dev\",\"Secret\":\"s3cret\"}'\n",
                           0755));
  // Prepending bin to PATH lets the helper be found by its name, docker-credential-fake.
  setenv("PATH", (bin + ":" + std::getenv("PATH")).c_str(), 1);
  ASSERT_TRUE(files::Write(
      tmp_.Join("docker/config.json"),
      R"({"auths":{"127.0.0.1:5000":{"auth":"ZGV2Ondyb25n"}},"credHelpers":{"127.0.0.1:5000":"fake"}})"));
  // Removing the first pull's tree makes ExpectBusybox check a tree unpacked by this pull.
  ASSERT_TRUE(files::RemoveAll(std::string(kImagesDir) + "/busybox"));
  st = PullImage("busybox");
  ASSERT_TRUE(st) << st.error().message();
  ExpectBusybox("busybox");
}

}  // namespace
}  // namespace vesk::api

// vesk image pull|list|delete through a running veskd against the local registry: the daemon
// inherits VESK_REGISTRY and VESK_REGISTRY_CA from the test.
#include <gtest/gtest.h>

#include <cstdlib>

#include "image/test_registry.h"
#include "support/temp_dir.h"
#include "support/veskd_process.h"
#include "util/files.h"

namespace vesk {
namespace {

using testing::kVesk;
using testing::RunProgram;

TEST(ImageEndToEndTest, PullListAndDeleteThroughTheClient) {
  ASSERT_STREQ(std::getenv("VESK_SANDBOXED"), "1") << "run through tests/harness/sandbox";
  testing::TempDir tmp;
  const auto certs = testing::TestCerts::Make(tmp.path());
  testing::TestRegistry reg(tmp.path(), certs, {});
  ASSERT_TRUE(reg.Start());
  ASSERT_TRUE(reg.Push(VESK_TEST_IMAGE, "vesk/busybox"));
  // These are set before daemon.Start() because the daemon takes them from this process's
  // environment when it starts.
  setenv("VESK_REGISTRY", "127.0.0.1:5000/vesk/", 1);
  setenv("VESK_REGISTRY_CA", certs.ca.c_str(), 1);
  setenv("DOCKER_CONFIG", tmp.Join("docker").c_str(), 1);
  testing::VeskdProcess daemon;
  ASSERT_TRUE(daemon.Start());

  auto empty = RunProgram(kVesk, {"image", "list"});
  // The daemon starts with an empty image store, so the first listing has nothing in it.
  EXPECT_EQ(empty.out, "No images found.\n");

  auto pulled = RunProgram(kVesk, {"image", "pull", "-name", "busybox"});
  EXPECT_EQ(pulled.exit_code, 0) << pulled.err;
  EXPECT_TRUE(
      pulled.out.ends_with("\r\33[KDownloading image busybox done\nImage busybox installed\n"))
      << pulled.out;
  EXPECT_TRUE(files::Exists("/var/lib/vesk/images/busybox/bin/sh"));

  auto again = RunProgram(kVesk, {"image", "pull", "-name", "busybox"});
  // Pulling a name that is already installed downloads nothing.
  EXPECT_EQ(again.out, "Image busybox already exists\n");

  auto listed = RunProgram(kVesk, {"image", "list"});
  EXPECT_EQ(listed.exit_code, 0);
  // The SIZE value varies between runs, so only the text before and after it is compared.
  EXPECT_TRUE(listed.out.starts_with("\nNAME     SIZE    PATH\nbusybox  ")) << listed.out;
  EXPECT_TRUE(listed.out.ends_with(" MB  /var/lib/vesk/images/busybox\n\n")) << listed.out;

  auto bad = RunProgram(kVesk, {"image", "pull", "-name", "missing"});
  EXPECT_EQ(bad.exit_code, 1);
  const std::string why =
      "GET https://127.0.0.1:5000/v2/vesk/missing/manifests/1.0: MANIFEST_UNKNOWN: manifest "
      "unknown";
  // The manifest URL shows the prefix from VESK_REGISTRY and the tag 1.0. Stdout ends on the
  // failed frame, and stderr repeats the same reason.
  EXPECT_EQ(bad.out, "\r\33[KDownloading image missing failed: " + why + "\n") << bad.out;
  EXPECT_EQ(bad.err, why + "\n");

  auto deleted = RunProgram(kVesk, {"image", "delete", "-name", "busybox"});
  EXPECT_EQ(deleted.out, "Image busybox deleted\n");
  EXPECT_EQ(deleted.exit_code, 0);
  auto gone = RunProgram(kVesk, {"image", "delete", "-name", "busybox"});
  // A second delete of the same name finds nothing and exits with 1.
  EXPECT_EQ(gone.err, "image busybox not found\n");
  EXPECT_EQ(gone.exit_code, 1);
}

}  // namespace
}  // namespace vesk

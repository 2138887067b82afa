// The IMAGE_PULL, IMAGE_LIST and IMAGE_DELETE handlers on the real store paths of the sandbox,
// with the scripted registry behind the pulls.
#include "image/image.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstdlib>

#include "api/image.h"
#include "api/tar_builder.h"
#include "container/record.h"
#include "image/fake_image.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace vesk::image {
namespace {

using testing::Compress;
using testing::TarBuilder;

// The store root used by the handlers; every path checked below lies under it.
const std::string kImages = api::kImagesDir;

class ImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_STREQ(std::getenv("VESK_SANDBOXED"), "1") << "run through tests/harness/sandbox";
    // With the "vesk/" prefix, a pull of alpine asks for /v2/vesk/alpine/manifests/1.0, the path
    // that Publish(reg_, "vesk/alpine", ...) serves.
    setenv("VESK_REGISTRY", "127.0.0.1:5443/vesk/", 1);
    setenv("VESK_REGISTRY_CA", certs_.ca.c_str(), 1);
    setenv("DOCKER_CONFIG", tmp_.Join("docker").c_str(), 1);
  }

  // The declaration order matters because each member is built from the one before: the
  // certificates are written into tmp_, and reg_ serves with them on the port that VESK_REGISTRY
  // names.
  testing::TempDir tmp_;
  testing::TestCerts certs_ = testing::TestCerts::Make(tmp_.path());
  testing::FakeRegistry reg_{certs_, 5443};
};

TEST_F(ImageTest, PullReportsEachOutcome) {
  // The bare /v2/ path answers the probe that a pull makes first. It also answers any /v2/ path
  // that no longer prefix claims.
  reg_.Serve("/v2/", {200, "{}", {}});
  Publish(reg_, "vesk/alpine",
          {.layers = {Compress(TarBuilder().File("etc/motd", "hi").Build(), "gzip")}});
  StringStream out;
  Status st = Pull(out, "alpine");
  ASSERT_TRUE(st) << st.error().message();
  // A quick pull may show a frame or two before its final line.
  EXPECT_TRUE(out.str().ends_with("\r\33[KDownloading image alpine done\nImage alpine installed\n"))
      << out.str();
  EXPECT_EQ(files::Read(kImages + "/alpine/etc/motd").value(), "hi");

  StringStream again;
  // A second pull of an installed image stops after the probe, so it adds exactly one request,
  // "/v2/".
  const auto before = reg_.Requests();
  ASSERT_TRUE(Pull(again, "alpine"));
  EXPECT_EQ(again.str(), "Image alpine already exists\n");
  ASSERT_EQ(reg_.Requests().size(), before.size() + 1);  // only the probe
  EXPECT_EQ(reg_.Requests().back(), "/v2/");

  // Without this longer prefix, the "/v2/" route would answer the manifest request with 200 "{}"
  // instead of 404.
  reg_.Serve("/v2/vesk/absent/", {404, "", {}});
  StringStream failed;
  st = Pull(failed, "absent");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "GET https://127.0.0.1:5443/v2/vesk/absent/manifests/1.0: unexpected status 404 "
            "Not Found");
  EXPECT_TRUE(failed.str().ends_with(
      "\r\33[KDownloading image absent failed: " + st.error().message() + "\n"));

  StringStream none;
  // An empty name is refused with no output.
  st = Pull(none, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "image name required");

  // This replaces the earlier "/v2/" route. The failing probe ends the pull before anything is
  // printed, so none stays empty across both failures.
  reg_.Serve("/v2/", {503, "", {}});
  st = Pull(none, "alpine");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "registry not available: registry returned 503 Service Unavailable");
  EXPECT_EQ(none.str(), "");
}

TEST_F(ImageTest, PullAndImportStopOnALowDiskWithTheFigures) {
  reg_.Serve("/v2/", {200, "{}", {}});
  // A 1 MiB tmpfs over the state directory. The pull refuses after the probe, so "/v2/" is the
  // only request. The import then refuses with the same figures and prints nothing.
  ASSERT_EQ(mount("small", "/var/lib/vesk", "tmpfs", 0, "size=1m"), 0);
  const std::string refusal =
      "not enough disk space on /var/lib/vesk: need at least 512 MiB, 1 MiB free";
  StringStream out;
  Status st = Pull(out, "alpine");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), refusal);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(reg_.Requests(), std::vector<std::string>{"/v2/"});

  st = Import(out,
              {.name = "web", .ref = "docker.io/library/alpine:3", .path = "", .replace = false});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), refusal);
  EXPECT_EQ(out.str(), "");
}

TEST_F(ImageTest, ListShowsDirectoriesWithTheirSizes) {
  StringStream missing;
  // With no store directory the bare message is printed; an existing but empty store adds blank
  // lines around it.
  ASSERT_TRUE(List(missing));
  EXPECT_EQ(missing.str(), "No images found.\n");

  ASSERT_TRUE(files::MkdirAll(kImages));
  StringStream empty;
  ASSERT_TRUE(List(empty));
  EXPECT_EQ(empty.str(), "\nNo images found.\n\n");

  // A .lock file is not an image, so the table has only its header, with columns two spaces apart.
  ASSERT_TRUE(files::Write(kImages + "/busy.lock", "1"));
  StringStream only_lock;
  ASSERT_TRUE(List(only_lock));
  EXPECT_EQ(only_lock.str(), "\nNAME  SIZE  PATH\n\n");

  // alpine holds three 1000-byte files, 3000 bytes in all, which prints as 2.9 KB because 3000 /
  // 1024 = 2.93.
  ASSERT_TRUE(files::MkdirAll(kImages + "/alpine/etc/deep"));
  for (const char* f : {"/alpine/a", "/alpine/etc/b", "/alpine/etc/deep/c"}) {
    ASSERT_TRUE(files::Write(kImages + f, std::string(1000, 'x')));
  }
  ASSERT_TRUE(files::MkdirAll(kImages + "/base_x"));
  // zz's 27 B is the size of its link alone: the target "/var/lib/vesk/images/alpine" is 27
  // characters long.
  ASSERT_TRUE(files::MkdirAll(kImages + "/zz"));
  // A link counts with its own size and is not followed.
  ASSERT_EQ(symlink("/var/lib/vesk/images/alpine", (kImages + "/zz/link").c_str()), 0);
  // The staging directory of a pull running: not an image.
  ASSERT_TRUE(files::MkdirAll(kImages + "/zz.tmp/etc"));
  StringStream out;
  ASSERT_TRUE(List(out));
  // The NAME and SIZE columns are as wide as their longest entry ("alpine", "2.9 KB") plus two
  // spaces, and zz.tmp is left out.
  EXPECT_EQ(out.str(),
            "\nNAME    SIZE    PATH\n"
            "alpine  2.9 KB  /var/lib/vesk/images/alpine\n"
            "base_x  0 B     /var/lib/vesk/images/base_x\n"
            "zz      27 B    /var/lib/vesk/images/zz\n\n");
}

TEST_F(ImageTest, DeleteRefusesImagesInUseAndRemovesOthers) {
  // Each name is refused with its message and nothing is removed. The NUL byte is quoted as \x00.
  // The .tmp/.lock rule applies to the name as given, so "alpine:x.lock" is refused even though
  // the lock on disk is named alpine_x.lock.
  const struct {
    std::string name, message;
  } refused[] = {
      {"", "image name required"},
      {"alpine", "image alpine not found"},
      {".", "image . not found"},
      {"..", "image .. not found"},
      {std::string("alpine\0x", 8), R"(invalid image name "alpine\x00x")"},
      {"alpine.tmp", R"(image name "alpine.tmp" is not allowed (names ending in .tmp or .lock )"
                     "are the store's own)"},
      {"alpine:x.lock", R"(image name "alpine:x.lock" is not allowed (names ending in .tmp or )"
                        ".lock are the store's own)"},
  };
  // A pull's staging directory and lock are there: a delete must not take them for images.
  ASSERT_TRUE(files::MkdirAll(kImages + "/alpine.tmp/etc"));
  ASSERT_TRUE(files::Write(kImages + "/alpine_x.lock", "1"));
  StringStream ignored;
  for (const auto& c : refused) {
    Status st = Delete(ignored, c.name);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.message);
  }
  EXPECT_TRUE(files::Exists(kImages + "/alpine.tmp/etc"));
  EXPECT_TRUE(files::Exists(kImages + "/alpine_x.lock"));
  // Nor may a pull make one: it would be deleted as the staging of another pull.
  for (const char* name : {"web.tmp", "web.lock"}) {
    // Pull refuses the same two suffixes with the same message as Delete.
    Status st = Pull(ignored, name);
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().message(),
              fmt::format("image name \"{}\" is not allowed (names ending in .tmp or .lock are the "
                          "store's own)",
                          name));
  }

  ASSERT_TRUE(files::MkdirAll(kImages + "/alpine/etc"));
  ASSERT_TRUE(files::MkdirAll(kImages + "/alpine_edge"));
  // Two containers use alpine and one uses alpine_edge. The first pair blocks deleting alpine and
  // are listed in order. The third does not block deleting alpine:edge, whose store directory is
  // alpine_edge, so the in-use check compares the recorded image name, not the store name.
  container::Container c;
  c.ID = "1700000000-7";
  c.Image = "alpine";
  c.Pid = 42;
  ASSERT_TRUE(container::persistContainerState(c));
  c.ID = "1700000001-8";
  ASSERT_TRUE(container::persistContainerState(c));
  c.ID = "1700000002-9";
  c.Image = "alpine_edge";  // same store name as alpine:edge, but not the same image
  ASSERT_TRUE(container::persistContainerState(c));

  Status used = Delete(ignored, "alpine");
  ASSERT_FALSE(used);
  EXPECT_EQ(used.error().message(), "image alpine is used by [1700000000-7 1700000001-8]");
  EXPECT_TRUE(files::Exists(kImages + "/alpine/etc"));

  StringStream out;
  ASSERT_TRUE(Delete(out, "alpine:edge"));
  EXPECT_EQ(out.str(), "Image alpine:edge deleted\n");
  EXPECT_FALSE(files::Exists(kImages + "/alpine_edge"));

  // Removing the container records clears the in-use check, so the same delete now succeeds.
  ASSERT_TRUE(files::RemoveAll("/var/run/vesk/containers"));
  StringStream gone;
  ASSERT_TRUE(Delete(gone, "alpine"));
  EXPECT_EQ(gone.str(), "Image alpine deleted\n");
  EXPECT_FALSE(files::Exists(kImages + "/alpine"));
}

// 1023 stays in bytes and 1536 is 1.5 KB. 1048575 is still below 1 MiB, so it stays in KB and
// rounds to 1024.0. INT64_MAX, just under 8 EiB, rounds to 8.0 EB.
TEST(FormatBytesTest, BinaryUnitsWithOneDecimal) {
  const struct {
    std::int64_t n;
    std::string_view want;
  } cases[] = {{0, "0 B"},
               {512, "512 B"},
               {1023, "1023 B"},
               {1024, "1.0 KB"},
               {1536, "1.5 KB"},
               {3000, "2.9 KB"},
               {1048575, "1024.0 KB"},
               {1048576, "1.0 MB"},
               {5LL << 30, "5.0 GB"},
               {1LL << 40, "1.0 TB"},
               {1LL << 50, "1.0 PB"},
               {1LL << 60, "1.0 EB"},
               {INT64_MAX, "8.0 EB"}};
  for (const auto& c : cases)
    EXPECT_EQ(formatBytes(c.n), c.want) << c.n;
}

}  // namespace
}  // namespace vesk::image

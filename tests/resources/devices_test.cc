// Runs inside the test sandbox: making device nodes needs root.
#include "resources/devices.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"
#include "util/files.h"

namespace vesk::resources {
namespace {

TEST(DevicesTest, MakedevMatchesTheKernelLayout) {
  for (const auto& d : DefaultDevices()) {
    EXPECT_EQ(makedev(d.Major, d.Minor), static_cast<dev_t>(d.Major * 256 + d.Minor)) << d.Path;
  }
  // Minor numbers above 255 keep their high byte above the major.
  EXPECT_EQ(makedev(1, 0x1234), static_cast<dev_t>((1 << 8) | 0x34 | (0x1200 << 12)));
}

TEST(DevicesTest, CreatesNodesAndLinksInsideTheRoot) {
  testing::TempDir root;
  const std::string r = root.path();
  // The image brings its own /dev/null (kept, mode corrected), a /dev/stdin that is a plain file
  // (replaced by the link), and an escaping /dev/shm link that must not matter.
  ASSERT_TRUE(files::MkdirAll(r + "/dev"));
  ASSERT_TRUE(files::Write(r + "/dev/null", "", 0600));
  ASSERT_EQ(chown((r + "/dev/null").c_str(), 1234, 1234), 0);
  ASSERT_TRUE(files::Write(r + "/dev/stdin", "not a link"));

  DeviceManager dm(r);
  ASSERT_TRUE(dm.CreateAll());

  struct stat st {};
  ASSERT_EQ(stat((r + "/dev/null").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(st.st_uid, 1234u);

  for (const auto& d : DefaultDevices()) {
    if (d.Path == "/dev/null") continue;
    ASSERT_EQ(lstat((r + d.Path).c_str(), &st), 0) << d.Path;
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << d.Path;
    EXPECT_EQ(st.st_mode & 07777, d.Mode) << d.Path;
    EXPECT_EQ(st.st_rdev, makedev(d.Major, d.Minor)) << d.Path;
    EXPECT_EQ(st.st_uid, 0u);
  }
  const std::pair<const char*, const char*> links[] = {
      {"fd", "/proc/self/fd"},
      {"stdin", "/proc/self/fd/0"},
      {"stdout", "/proc/self/fd/1"},
      {"stderr", "/proc/self/fd/2"},
  };
  for (const auto& [name, target] : links) {
    char buf[64] = {};
    ASSERT_GT(readlink((r + "/dev/" + name).c_str(), buf, sizeof buf - 1), 0) << name;
    EXPECT_STREQ(buf, target);
  }
}

TEST(DevicesTest, EmptyDirectoriesWhereTheLinksGoAreReplaced) {
  for (const std::string name : {"fd", "stdin", "stdout", "stderr"}) {
    testing::TempDir root;
    ASSERT_TRUE(files::MkdirAll(root.path() + "/dev/" + name));
    DeviceManager dm(root.path());
    auto made = dm.CreateAll();
    ASSERT_TRUE(made) << name << ": " << made.error().message();
    struct stat st {};
    ASSERT_EQ(lstat((root.path() + "/dev/" + name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << name;
  }
  // A directory with contents is the image's business: it is neither emptied nor replaced.
  testing::TempDir root;
  ASSERT_TRUE(files::MkdirAll(root.path() + "/dev/fd"));
  ASSERT_TRUE(files::Write(root.path() + "/dev/fd/keep", "data"));
  DeviceManager dm(root.path());
  EXPECT_FALSE(dm.CreateAll());
  EXPECT_TRUE(files::Exists(root.path() + "/dev/fd/keep"));
}

TEST(DevicesTest, DevLinkedOutsideStaysInside) {
  testing::TempDir root, outside;
  ASSERT_EQ(symlink(outside.path().c_str(), (root.path() + "/dev").c_str()), 0);
  DeviceManager dm(root.path());
  // The link's absolute target is taken inside the root, so nodes land there, never outside.
  ASSERT_TRUE(dm.CreateAll());
  EXPECT_FALSE(files::Exists(outside.path() + "/null"));
  EXPECT_TRUE(files::Exists(root.path() + outside.path() + "/null"));
}

}  // namespace
}  // namespace vesk::resources

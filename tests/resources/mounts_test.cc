// Runs inside the test sandbox: real mounts in a private mount namespace.
#include "resources/mounts.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statfs.h>

#include "support/temp_dir.h"
#include "util/files.h"

namespace vesk::resources {
namespace {

bool IsMountPoint(const std::string& p) {
  // Matches the path as a whole space-separated field; mountinfo escapes spaces inside paths, so
  // only paths without spaces are found.
  auto info = files::Read("/proc/self/mountinfo");
  return info && info->find(" " + p + " ") != std::string::npos;
}

TEST(MountsTest, ConstructorsDescribeTheStandardMounts) {
  const Mount sys = SysMount();
  EXPECT_EQ(sys.Target, "/sys");
  EXPECT_EQ(sys.FSType, "sysfs");
  EXPECT_TRUE(sys.Create);
  const Mount shm = TmpfsMount("/dev/shm", "256m");
  EXPECT_EQ(shm.Data, "size=256m");
  const Mount bind = BindMount("/host/dir", "/data");
  // 0x5000 is MS_BIND | MS_REC, a recursive bind with no filesystem type.
  EXPECT_EQ(bind.Flags, 0x5000ul);
  EXPECT_EQ(bind.FSType, "");
}

TEST(MountsTest, MountAllInOrderUnmountAllInReverse) {
  vesk::testing::TempDir root, volume;
  ASSERT_TRUE(files::Write(volume.path() + "/data.txt", "kept"));
  MountManager mm(root.path());
  mm.Add(TmpfsMount("/dev/shm", "1m"));
  // The target does not exist under the root; MountAll creates it before binding.
  mm.Add(BindMount(volume.path(), "/srv/data"));  // target missing in the image: created
  ASSERT_TRUE(mm.MountAll());
  EXPECT_TRUE(IsMountPoint(root.path() + "/dev/shm"));
  // Reading the volume's file through the target proves the bind took effect.
  EXPECT_EQ(files::Read(root.path() + "/srv/data/data.txt").value(), "kept");
  struct statfs st {};
  ASSERT_EQ(statfs((root.path() + "/dev/shm").c_str(), &st), 0);
  // size=1m gives a tmpfs of 1 MiB: block count times block size equals 1 << 20.
  EXPECT_EQ(st.f_blocks * static_cast<unsigned long>(st.f_bsize), 1ul << 20);

  // Unmounts run in reverse order of mounting, so a later mount nested inside an earlier one is
  // removed first.
  ASSERT_TRUE(mm.UnmountAll());
  EXPECT_FALSE(IsMountPoint(root.path() + "/dev/shm"));
  EXPECT_FALSE(IsMountPoint(root.path() + "/srv/data"));
}

TEST(MountsTest, FailureStopsAndKeepsEarlierMounts) {
  vesk::testing::TempDir root;
  MountManager mm(root.path());
  mm.Add(TmpfsMount("/a", "1m"));
  mm.Add(BindMount("/no/such/source", "/b"));
  mm.Add(TmpfsMount("/c", "1m"));
  // The bind of a missing source fails; the third mount is never tried.
  auto done = mm.MountAll();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(),
            "mount /no/such/source -> " + root.path() + "/b failed: no such file or directory");
  EXPECT_TRUE(IsMountPoint(root.path() + "/a"));
  // MountAll stops at the failure, so the target of the untried mount is not even created.
  EXPECT_FALSE(files::Exists(root.path() + "/c"));
  // Mounts made before the failure stay recorded, and UnmountAll still undoes them.
  ASSERT_TRUE(mm.UnmountAll());
  EXPECT_FALSE(IsMountPoint(root.path() + "/a"));
}

}  // namespace
}  // namespace vesk::resources

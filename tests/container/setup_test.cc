// Builds real container roots (overlay, binds, device nodes) inside the test sandbox.
#include "container/setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "busybox_container.h"
#include "support/busybox_root.h"
#include "support/temp_dir.h"
#include "util/files.h"
#include "util/process.h"

namespace vesk::container {
namespace {

// Reads this process's mount table, or an empty string if it cannot be read; tests search it for
// paths under the container root to show that mounts exist or are gone.
std::string MountTable() {
  return files::Read("/proc/self/mountinfo").value_or("");
}

// Each test gets a fresh busybox image under kImagesDir and a container c_ rooted at kRootsDir
// plus its ID, whose networks come from testing::RecordOnlyNetworks.
class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_STREQ(std::getenv("VESK_SANDBOXED"), "1") << "run through tests/harness/sandbox";
    image_ = std::string(kImagesDir) + "/busybox";
    ASSERT_TRUE(vesk::testing::MakeBusyboxRoot(image_));
    // The image's own resolver line is a known value, so the tests can show that setup replaces it
    // in the merged view and leaves the image's file as it was.
    ASSERT_TRUE(files::Write(image_ + "/etc/resolv.conf", "nameserver 192.0.2.53\n"));
    // Records the path, mode and size of every entry in the image before setup, so the image can
    // be compared after setup has run.
    image_listing_ = Listing(image_);

    c_.ID = "1700000000-42";
    c_.Rootfs = std::string(kRootsDir) + "/" + c_.ID;
    c_.Image = "busybox";
    c_.Env = {{"MODE", "test"}};
    c_.NetworkManager = testing::RecordOnlyNetworks();
  }

  static std::string Listing(const std::string& dir) {
    return process::Output({"find", dir, "-printf", "%p %m %s\n"}).value_or("");
  }

  // A busybox image named after dir, which holds a directory where a file is expected.
  static std::string OddImage(const std::string& dir) {
    // A dir of /etc/hosts gives the name odd-etc-hosts, and the directory made at that path stands
    // where setup expects to bind a file.
    std::string name = "odd" + dir;
    std::replace(name.begin(), name.end(), '/', '-');
    const std::string root = std::string(kImagesDir) + "/" + name;
    EXPECT_TRUE(vesk::testing::MakeBusyboxRoot(root));
    EXPECT_TRUE(files::MkdirAll(root + dir));
    return name;
  }

  std::string image_;
  std::string image_listing_;
  Container c_;
};

TEST_F(SetupTest, BuildsACompleteRootAndAbortLeavesNothing) {
  vesk::testing::TempDir project, volume;
  ASSERT_TRUE(files::Write(project.path() + "/main.sh", "echo hi\n", 0750));
  ASSERT_TRUE(files::MkdirAll(project.path() + "/src/lib", 0700));
  ASSERT_TRUE(files::Write(project.path() + "/src/lib/x.txt", "x"));
  ASSERT_EQ(symlink("../main.sh", (project.path() + "/src/run").c_str()), 0);
  ASSERT_EQ(mkfifo((project.path() + "/pipe").c_str(), 0600), 0);  // skipped, never opened
  c_.CopyDir = project.path();
  c_.Volumes = {{"", volume.path(), "/data"}};
  const mode_t old_mask = umask(077);  // /tmp must be 1777 whatever the mask
  auto done = setup(c_);
  umask(old_mask);
  ASSERT_TRUE(done) << done.error().message();

  const std::string m = c_.Rootfs + "/merged";
  // With a CopyDir set and no Workdir, setup sets Workdir to /app, which is where the project is
  // copied.
  EXPECT_EQ(c_.Workdir, "/app");
  EXPECT_EQ(files::Read(m + "/app/main.sh").value(), "echo hi\n");
  EXPECT_EQ(files::Read(m + "/app/src/lib/x.txt").value(), "x");
  char link[64] = {};
  ASSERT_GT(readlink((m + "/app/src/run").c_str(), link, sizeof link - 1), 0);
  EXPECT_STREQ(link, "../main.sh");
  EXPECT_FALSE(files::Exists(m + "/app/pipe"));

  EXPECT_EQ(files::Read(m + "/etc/resolv.conf").value(),
            "nameserver 10.20.1.1\nnameserver 8.8.8.8\nnameserver 8.8.4.4\nsearch vesk0\n");
  EXPECT_EQ(files::Read("/var/run/vesk/hosts/vesk0/hosts").value(),
            "127.0.0.1       localhost\n::1             localhost ip6-localhost ip6-loopback\n\n"
            "# containers vesk-net\n");
  ASSERT_TRUE(files::Write("/var/run/vesk/hosts/vesk0/hosts", "10.20.1.2 web\n"));
  EXPECT_EQ(files::Read(m + "/etc/hosts").value(), "10.20.1.2 web\n");  // the same live file

  struct stat st {};
  ASSERT_EQ(stat((m + "/tmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  ASSERT_EQ(stat((m + "/dev/null").c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_NE(files::Read(m + "/etc/passwd").value().find("root:x:0:0:root:/root:/bin/sh\n"),
            std::string::npos);
  // The env file puts a default PATH first and then the container's Env, joined by newlines with
  // no newline at the end.
  EXPECT_EQ(files::Read(m + "/.vesk_env").value(),
            "PATH=/sbin:/bin:/usr/sbin:/usr/bin:/usr/local/bin\nMODE=test");
  ASSERT_TRUE(files::Write(m + "/data/written-inside", "v"));
  EXPECT_TRUE(files::Exists(volume.path() + "/written-inside"));
  const std::string table = MountTable();
  // The space after each path stops a match on a longer mount path that only begins with it.
  for (const char* sub : {"/sys ", "/dev/shm ", "/data ", "/etc/hosts ", "/etc/resolv.conf "}) {
    EXPECT_NE(table.find(m + sub), std::string::npos) << sub;
  }
  // Everything landed in the container's upper layer; the shared image is untouched.
  EXPECT_EQ(Listing(image_), image_listing_);
  EXPECT_EQ(files::Read(image_ + "/etc/resolv.conf").value(), "nameserver 192.0.2.53\n");

  // abort unmounts and deletes the whole root, but it leaves the directories of bound volumes and
  // their data in place.
  abort(c_);
  EXPECT_FALSE(files::Exists(c_.Rootfs));
  EXPECT_EQ(MountTable().find(c_.Rootfs), std::string::npos);
  EXPECT_TRUE(files::Exists(volume.path() + "/written-inside")) << "volume data must survive";
}

// copyDir drops the setuid, setgid and sticky bits, on a directory as well, and keeps the 0777
// part, so 04755 becomes 0755 and 03777 becomes 0777. A umask of 0 makes sure any bit lost is lost
// in copyDir.
TEST_F(SetupTest, ProjectCopyKeepsPermissionBitsOnly) {
  vesk::testing::TempDir project, root;
  const struct {
    std::string path;
    mode_t mode;
    bool dir;
  } entries[] = {
      {"/setuid", 04755, false}, {"/setgid", 02755, false}, {"/sticky", 01644, false},
      {"/shared", 03777, true},  {"/plain", 0640, false},
  };
  for (const auto& e : entries) {
    const std::string at = project.path() + e.path;
    if (e.dir) {
      ASSERT_EQ(mkdir(at.c_str(), 0755), 0);
    } else {
      ASSERT_TRUE(files::Write(at, "#!/bin/sh\n"));
    }
    ASSERT_EQ(chmod(at.c_str(), e.mode), 0) << e.path;
  }
  const mode_t old_mask = umask(0);
  auto copied = copyDir(project.path(), root.path(), "/app");
  umask(old_mask);
  ASSERT_TRUE(copied) << copied.error().message();
  for (const auto& e : entries) {
    struct stat st {};
    ASSERT_EQ(lstat((root.path() + "/app" + e.path).c_str(), &st), 0) << e.path;
    EXPECT_EQ(st.st_mode & 07777, e.mode & 0777) << e.path;
  }
}

// Each case changes one thing on a copy of c_, and setup must fail with exactly that message and
// leave neither the root directory nor any mount under it. For example, the image ghost:1 is
// looked for as ghost_1.
TEST_F(SetupTest, FailuresLeaveNoRoot) {
  struct Case {
    const char* name;
    std::function<void(Container&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"missing image", [](Container& c) { c.Image = "ghost:1"; },
       "image not found: /var/lib/vesk/images/ghost_1"},
      {"unknown network", [](Container& c) { c.Network = "other"; },
       "get network other: network not found"},
      {"copy source is a file",
       [](Container& c) { c.CopyDir = "/var/lib/vesk/images/busybox/bin/busybox"; },
       "copy /var/lib/vesk/images/busybox/bin/busybox: /var/lib/vesk/images/busybox/bin/busybox "
       "is not a directory"},
      {"volume source missing",
       [](Container& c) {
         c.Volumes = {{"", "/no/such/dir", "/data"}};
       },
       "mount /no/such/dir -> /var/lib/vesk/containers/1700000000-42/merged/data failed: no such "
       "file or directory"},
      {"resolver target is a directory",
       [](Container& c) { c.Image = OddImage("/etc/resolv.conf"); },
       "bind resolv.conf: not a directory"},
      {"hosts target is a directory", [](Container& c) { c.Image = OddImage("/etc/hosts"); },
       "bind hosts: not a directory"},
  };
  for (const auto& tc : cases) {
    Container c = c_;
    tc.change(c);
    auto done = setup(c);
    ASSERT_FALSE(done) << tc.name;
    EXPECT_EQ(done.error().message(), tc.want) << tc.name;
    EXPECT_FALSE(files::Exists(c.Rootfs)) << tc.name;
    EXPECT_EQ(MountTable().find(c.Rootfs), std::string::npos) << tc.name;
  }
}

}  // namespace
}  // namespace vesk::container

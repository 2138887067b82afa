/*
 * Tests the file helpers in a fresh mkdtemp directory per test, removed with rm -rf afterwards.
 * WriteAtomic must replace the whole content with set modes, and failures must name the file.
 * RemoveAll must clear a 300-level tree under a 32-descriptor limit and report the first failure.
 * That failure comes from a file made unremovable with the immutable flag.
 */
#include "util/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace vesk::files {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vesk-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string dir_;
};

TEST_F(FilesTest, AtomicWriteReplacesWholeFileAndLeavesNoTemporary) {
  const std::string p = dir_ + "/a/b/registry.json";
  ASSERT_TRUE(MkdirAll(dir_ + "/a/b"));
  // Writing longer content before shorter shows the file is replaced whole, with no leftover tail.
  ASSERT_TRUE(WriteAtomic(p, "first, longer content"));
  ASSERT_TRUE(WriteAtomic(p, "second"));
  EXPECT_EQ(Read(p).value(), "second");
  // No .tmp file may be left beside the target.
  EXPECT_FALSE(Exists(p + ".tmp"));
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  // The file gets mode 0644 and the directories MkdirAll created get 0755.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat((dir_ + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(FilesTest, FailuresNameTheFile) {
  auto r = Read(dir_ + "/missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + dir_ + "/missing: no such file or directory");
  ASSERT_TRUE(Write(dir_ + "/file", "x"));
  // Creating a directory below a regular file must fail.
  auto m = MkdirAll(dir_ + "/file/sub");
  EXPECT_FALSE(m);
}

// Sets or clears the immutable flag; false where the file system has none.
bool SetImmutable(const std::string& path, bool on) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  // Only the immutable bit changes; the file's other flags are written back as read.
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return ok;
}

TEST_F(FilesTest, RemoveAllTakesATreeDeeperThanTheDescriptorLimit) {
  constexpr int kDepth = 300;
  constexpr rlim_t kDescriptors = 32;
  int dirfd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirfd, 0);
  // Each round creates f and d in the current level, then moves dirfd down into d, so at most two
  // descriptors are open at once.
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(mkdirat(dirfd, "d", 0755), 0);
    const int file = openat(dirfd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    close(file);
    const int sub = openat(dirfd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(dirfd);
    ASSERT_GE(sub, 0);
    dirfd = sub;
  }
  close(dirfd);
  const std::string top = dir_ + "/d";
  // Runs in a death-test child so the lowered limit stays out of the test process. Exit code 2
  // means setrlimit failed, 1 means RemoveAll failed, and 3 means the tree survived.
  auto remove_with_few_descriptors = [&top] {
    const rlimit few{kDescriptors, kDescriptors};
    if (setrlimit(RLIMIT_NOFILE, &few) != 0) _exit(2);
    auto removed = RemoveAll(top);
    if (!removed) {
      fprintf(stderr, "%s\n", removed.error().message().c_str());
      _exit(1);
    }
    _exit(Exists(top) ? 3 : 0);
  };
  // The empty pattern accepts any stderr, so only the exit code decides.
  EXPECT_EXIT(remove_with_few_descriptors(), ::testing::ExitedWithCode(0), "");
}

TEST_F(FilesTest, RemoveAllReportsTheFirstError) {
  // A file that cannot go makes its directory fail too; the cause is the file.
  ASSERT_TRUE(MkdirAll(dir_ + "/top/inner"));
  ASSERT_TRUE(Write(dir_ + "/top/inner/stuck", "x"));
  // Skips where the file system or the process cannot set the flag.
  if (!SetImmutable(dir_ + "/top/inner/stuck", true)) GTEST_SKIP() << "no immutable files here";
  auto removed = RemoveAll(dir_ + "/top");
  // Clears the flag before any assertion, so an early return still lets TearDown's rm delete the
  // file.
  SetImmutable(dir_ + "/top/inner/stuck", false);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(),
            "unlinkat " + dir_ + "/top/inner/stuck: operation not permitted");
}

}  // namespace
}  // namespace vesk::files

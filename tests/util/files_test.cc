#include "util/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
  ASSERT_TRUE(WriteAtomic(p, "first, longer content"));
  ASSERT_TRUE(WriteAtomic(p, "second"));
  EXPECT_EQ(Read(p).value(), "second");
  EXPECT_FALSE(Exists(p + ".tmp"));
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat((dir_ + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(FilesTest, FailuresNameTheFile) {
  auto r = Read(dir_ + "/missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + dir_ + "/missing: no such file or directory");
  ASSERT_TRUE(Write(dir_ + "/file", "x"));
  auto m = MkdirAll(dir_ + "/file/sub");
  EXPECT_FALSE(m);
}

}  // namespace
}  // namespace vesk::files

/*
 * Checks that Join resolves a path under a root directory as though that root were /. Links are
 * followed inside the root, .. stops at the root, a backslash separates components, and missing
 * components are kept as written. SetUp builds a throwaway root under /tmp full of escaping and
 * looping links, and TearDown removes it.
 */
#include "rootfs/join.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace vesk::rootfs {
namespace {

// A fake container root whose image carries the links that try to leave it.
class JoinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vesk-root-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    mkdir((root_ + "/usr").c_str(), 0755);
    mkdir((root_ + "/usr/etc").c_str(), 0755);
    // An absolute target is resolved against the container root, not the host's /etc.
    symlink("/etc", (root_ + "/abs_etc").c_str());        // absolute: means the root's /etc
    // Four .. steps from the root all stop at the root, so this lands on /etc and then on usr/etc.
    symlink("../../../../etc", (root_ + "/up").c_str());  // climbs past the root
    symlink("usr/etc", (root_ + "/etc").c_str());         // relative, inside
    symlink("/loop_b", (root_ + "/loop_a").c_str());
    symlink("/loop_a", (root_ + "/loop_b").c_str());
    // Resolves as /usr, back up to the root, then abs_etc, then /etc, then usr/etc; the trailing
    // slash must not break the chain.
    symlink("/usr/../abs_etc/", (root_ + "/chain").c_str());
  }
  void TearDown() override { std::system(("rm -rf " + root_).c_str()); }

  std::string root_;
};

TEST_F(JoinTest, PathsStayInsideTheRoot) {
  // Each pair is an input path and the expected result relative to root_. An empty result means
  // the root itself, as for "/" and "".
  const std::pair<std::string, std::string> cases[] = {
      {"/etc/hosts", "/usr/etc/hosts"},
      {"etc\\hosts", "/usr/etc/hosts"},
      {"/../../x", "/x"},
      {"../../etc/passwd", "/usr/etc/passwd"},
      {"/", ""},
      {"", ""},
      {"/abs_etc/passwd", "/usr/etc/passwd"},
      {"/up/passwd", "/usr/etc/passwd"},
      {"/chain/passwd", "/usr/etc/passwd"},
      {"/new/dir/file", "/new/dir/file"},
      {"/usr/./etc/../etc//x", "/usr/etc/x"},
  };
  for (const auto& [in, rel] : cases) {
    auto got = Join(root_, in);
    ASSERT_TRUE(got) << in << ": " << got.error().message();
    EXPECT_EQ(*got, root_ + rel) << in;
  }
}

TEST_F(JoinTest, RelativeRootIsTakenFromTheCurrentDirectory) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir("/tmp"), 0);
  // Removing the five characters "/tmp/" leaves the root's name relative to /tmp, the directory
  // just entered.
  auto got = Join(root_.substr(5), "/etc/hosts");
  // The working directory is restored before any assertion, so a failure here cannot leave later
  // tests running from /tmp.
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, root_ + "/usr/etc/hosts");
}

TEST_F(JoinTest, Failures) {
  auto empty = Join("", "/etc");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "empty rootfs");

  auto loop = Join(root_, "/loop_a/x");
  ASSERT_FALSE(loop);
  // The two links point at each other; the error names the path as given, not the link where
  // resolution stopped.
  EXPECT_EQ(loop.error().message(), "path \"/loop_a/x\": too many levels of symbolic links");
}

}  // namespace
}  // namespace vesk::rootfs

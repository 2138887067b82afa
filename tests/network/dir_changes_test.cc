// The change count that lets a reader skip looking at a file: it must move with every change that
// could alter what a path inside the watched directory leads to, and stay put otherwise.
#include "network/dir_changes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "support/temp_dir.h"
#include "util/files.h"

namespace vesk::network {
namespace {

TEST(DirChangesTest, CountMovesWithEveryChangeOnThePath) {
  testing::TempDir tmp;
  const std::string top = tmp.Join("a");
  const std::string dir = top + "/b/networks";
  const std::string file = dir + "/vesk0.json";
  ASSERT_TRUE(files::MkdirAll(dir, 0755));
  ASSERT_TRUE(files::Write(file, "one"));
  DirChanges changes(dir);

  const struct {
    const char* what;
    std::function<void()> change;
  } steps[] = {
      {"replaced by rename",
       [&] {
         ASSERT_TRUE(files::Write(file + ".tmp", "two"));
         ASSERT_EQ(std::rename((file + ".tmp").c_str(), file.c_str()), 0);
       }},
      {"rewritten in place", [&] { ASSERT_TRUE(files::Write(file, "three")); }},
      {"its mode changed", [&] { ASSERT_EQ(chmod(file.c_str(), 0600), 0); }},
      {"removed", [&] { ASSERT_EQ(std::remove(file.c_str()), 0); }},
      {"another file made beside it", [&] { ASSERT_TRUE(files::Write(dir + "/dev.json", "x")); }},
      {"the directory moved away and made again",
       [&] {
         ASSERT_EQ(std::rename(dir.c_str(), (dir + ".old").c_str()), 0);
         ASSERT_TRUE(files::MkdirAll(dir, 0755));
       }},
      // The watches now follow the new directory, not the one moved away.
      {"a file made in the new directory", [&] { ASSERT_TRUE(files::Write(file, "four")); }},
      {"a directory above moved away and the path made again",
       [&] {
         ASSERT_EQ(std::rename(top.c_str(), (top + ".old").c_str()), 0);
         ASSERT_TRUE(files::MkdirAll(dir, 0755));
       }},
      {"a file made under the new path", [&] { ASSERT_TRUE(files::Write(file, "five")); }},
  };
  std::uint64_t before = changes.Generation();
  ASSERT_NE(before, 0U);
  for (const auto& step : steps) {
    EXPECT_EQ(changes.Generation(), before) << "nothing changed yet: " << step.what;
    step.change();
    const std::uint64_t after = changes.Generation();
    EXPECT_NE(after, 0U) << step.what;
    EXPECT_NE(after, before) << step.what;
    // A change of a moved-away directory still reports once; nothing is left after that.
    before = changes.Generation();
  }
  // What happens in a directory moved away no longer concerns the path: it may count, but the
  // path's own changes must still be seen after it.
  ASSERT_TRUE(files::Write(top + ".old/b/networks/vesk0.json", "old"));
  before = changes.Generation();
  ASSERT_TRUE(files::Write(file, "six"));
  EXPECT_NE(changes.Generation(), before);
}

// A path through a symbolic link leads elsewhere once the link is replaced, with no change to
// either directory it leads to.
TEST(DirChangesTest, ALinkOnThePathReplacedCounts) {
  testing::TempDir tmp;
  ASSERT_TRUE(files::MkdirAll(tmp.Join("one/networks")));
  ASSERT_TRUE(files::MkdirAll(tmp.Join("two/networks")));
  ASSERT_EQ(symlink("one", tmp.Join("state").c_str()), 0);
  DirChanges changes(tmp.Join("state/networks"));
  const std::uint64_t before = changes.Generation();
  ASSERT_NE(before, 0U);
  ASSERT_EQ(symlink("two", tmp.Join("state.new").c_str()), 0);
  ASSERT_EQ(std::rename(tmp.Join("state.new").c_str(), tmp.Join("state").c_str()), 0);
  EXPECT_NE(changes.Generation(), before);
  // From now on the directory the link leads to is the one watched.
  const std::uint64_t swapped = changes.Generation();
  ASSERT_TRUE(files::Write(tmp.Join("two/networks/vesk0.json"), "new"));
  EXPECT_NE(changes.Generation(), swapped);
}

TEST(DirChangesTest, NothingIsTrustedWithoutAWatch) {
  testing::TempDir tmp;
  EXPECT_EQ(DirChanges("relative/networks").Generation(), 0U);
  // The directory is not there yet: every look goes to the file until it can be watched.
  DirChanges missing(tmp.Join("networks"));
  EXPECT_EQ(missing.Generation(), 0U);
  EXPECT_EQ(missing.Generation(), 0U);
}

}  // namespace
}  // namespace vesk::network

/*
 * Tests directory listing inside a temporary directory. ListDir returns every entry except . and
 * .. with its type, and SortedNames returns the names in order. Failures name their step and path,
 * and a missing directory keeps ErrNotExist identity. ListDirAt lists through a descriptor the
 * caller opened and leaves it open.
 */
#include "util/dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "support/temp_dir.h"
#include "util/fd.h"
#include "util/files.h"

namespace vesk::files {
namespace {

// Sorting makes the comparison independent of the order in which entries are listed.
std::vector<std::string> Names(std::vector<DirEntry> entries) {
  std::vector<std::string> out;
  for (auto& e : entries)
    out.push_back(std::move(e.name));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DirTest, ListsEveryEntryButTheDotsWithTheirTypes) {
  testing::TempDir dir;
  ASSERT_TRUE(Write(dir.Join("file"), "x"));
  ASSERT_TRUE(MkdirAll(dir.Join("sub")));
  // The relative symlink points at file, yet it must be reported as a link, not as the regular
  // file it resolves to.
  ASSERT_EQ(symlink("file", dir.Join("link").c_str()), 0);

  auto entries = ListDir(dir.path());
  ASSERT_TRUE(entries) << entries.error().message();
  EXPECT_EQ(Names(*entries), (std::vector<std::string>{"file", "link", "sub"}));
  for (const auto& e : *entries) {
    // tmpfs and the usual file systems record types; DT_UNKNOWN is allowed by the contract.
    if (e.type == DT_UNKNOWN) continue;
    // sub must be a directory, link a symlink, and everything else a regular file.
    const unsigned char want = e.name == "sub" ? DT_DIR : e.name == "link" ? DT_LNK : DT_REG;
    EXPECT_EQ(e.type, want) << e.name;
  }

  auto sorted = SortedNames(dir.path());
  ASSERT_TRUE(sorted);
  EXPECT_EQ(*sorted, (std::vector<std::string>{"file", "link", "sub"}));
}

TEST(DirTest, MissingDirectoryIsRecognisableAndOtherFailuresNameTheirStep) {
  testing::TempDir dir;
  const std::string missing = dir.Join("missing");
  auto gone = ListDir(missing);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "open " + missing + ": no such file or directory");
  // Only the missing directory matches ErrNotExist through Is. A plain file opened as a directory
  // fails with a different error below.
  EXPECT_TRUE(gone.error().Is(ErrNotExist()));

  ASSERT_TRUE(Write(dir.Join("plain"), ""));
  auto not_dir = ListDir(dir.Join("plain"));
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().message(), "open " + dir.Join("plain") + ": not a directory");
  EXPECT_FALSE(not_dir.error().Is(ErrNotExist()));
}

TEST(DirTest, ListingAnOpenDirectoryStartsAtItsBeginningAndLeavesItOpen) {
  testing::TempDir dir;
  ASSERT_TRUE(Write(dir.Join("a"), ""));
  ASSERT_TRUE(Write(dir.Join("b"), ""));
  Fd fd(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  // Listing twice through the same descriptor must return both names each time, not continue from
  // where the first listing stopped.
  for (int round = 0; round < 2; ++round) {
    auto entries = ListDirAt(fd.get(), dir.path());
    ASSERT_TRUE(entries) << entries.error().message();
    EXPECT_EQ(Names(*entries), (std::vector<std::string>{"a", "b"})) << "round " << round;
  }
  struct stat st {};
  // fstat succeeds only while the descriptor is still open.
  EXPECT_EQ(fstat(fd.get(), &st), 0) << "the caller's descriptor was closed";
}

}  // namespace
}  // namespace vesk::files

/*
 * Checks Clean, Join and Abs against Go's lexical path rules. ".." above the root stays at the
 * root, a leading ".." in a relative path is kept, and an empty path becomes ".".
 */
#include "util/path.h"

#include <gtest/gtest.h>

namespace vesk::path {
namespace {

TEST(PathTest, CleanFollowsGoRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},           {"/", "/"},        {"//a//b/", "/a/b"}, {"a/./b/.", "a/b"},
      {"/../x", "/x"},     {"a/../..", ".."}, {"../a/..", ".."},   {"/a/b/../../..", "/"},
      {"a/b/../c", "a/c"}, {"./", "."},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(Clean(in), want) << in;
}

TEST(PathTest, JoinAndAbs) {
  EXPECT_EQ(Join("/r", "../x"), "/x");
  EXPECT_EQ(Join("", "a/"), "a");
  auto abs = Abs("/a/../b");
  ASSERT_TRUE(abs);
  EXPECT_EQ(*abs, "/b");
  // A relative path resolves against the current directory, so only its prefix and its suffix are
  // checked.
  auto rel = Abs("x/y");
  ASSERT_TRUE(rel);
  EXPECT_TRUE(rel->starts_with("/") && rel->ends_with("/x/y"));
}

}  // namespace
}  // namespace vesk::path

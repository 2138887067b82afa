/*
 * Checks how archive entry names and symlink targets are kept inside an image's destination
 * directory. safeArchivePath joins a name under the destination after folding "." and ".." and
 * treating backslashes as separators. It refuses empty, absolute, backslash-rooted or climbing
 * names, with a message quoting the name escaped as stored. safeLink resolves a relative target
 * from the link's directory and refuses absolute targets and any that climb above the destination.
 */
#include "api/safepath.h"

#include <gtest/gtest.h>

namespace vesk::api {
namespace {

constexpr std::string_view kDest = "/var/lib/vesk/images/alpine.tmp";

// "a/../..x" stays inside, because "..x" is an ordinary name, not a parent step.
TEST(SafeArchivePathTest, NamesInsideTheImageAreJoined) {
  const struct {
    std::string_view name, want;
  } cases[] = {
      {"etc/passwd", "/var/lib/vesk/images/alpine.tmp/etc/passwd"},
      {"./", "/var/lib/vesk/images/alpine.tmp"},
      {".", "/var/lib/vesk/images/alpine.tmp"},
      {"a/b/../c/", "/var/lib/vesk/images/alpine.tmp/a/c"},
      {"a\\b", "/var/lib/vesk/images/alpine.tmp/a/b"},
      {"a/../..x", "/var/lib/vesk/images/alpine.tmp/..x"},
  };
  for (const auto& c : cases) {
    auto got = safeArchivePath(kDest, c.name);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// In "x/\n/../../..", the three steps up pass x and the newline component and then leave the
// destination; the message shows the newline escaped.
TEST(SafeArchivePathTest, EscapingNamesAreRefusedWithTheNameAsStored) {
  const struct {
    std::string_view name, message;
  } cases[] = {
      {"../etc/passwd", R"(archive path "../etc/passwd" escapes the image)"},
      {"/etc/passwd", R"(archive path "/etc/passwd" escapes the image)"},
      {"", R"(archive path "" escapes the image)"},
      {"..", R"(archive path ".." escapes the image)"},
      {"a/../../b", R"(archive path "a/../../b" escapes the image)"},
      {"..\\x", R"(archive path "..\\x" escapes the image)"},
      {"\\etc", R"(archive path "\\etc" escapes the image)"},
      {"x/\n/../../..", R"(archive path "x/\n/../../.." escapes the image)"},
  };
  for (const auto& c : cases) {
    auto got = safeArchivePath(kDest, c.name);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.message);
  }
}

// Targets resolve from the link's directory. From dest/a/b, "../x" lands on dest/x, but
// "../../../x" is past dest after its second step. From dest/a, "b/b/b/../../.." returns to dest
// itself.
TEST(SafeLinkTest, AbsoluteAndClimbingTargetsAreRefused) {
  const std::string dest(kDest);
  const struct {
    std::string link, target;
    bool ok;
  } cases[] = {
      {dest + "/bin/sh", "busybox", true},
      {dest + "/usr/bin/y", "../lib/x", true},
      {dest + "/a/b", "../x", true},
      {dest + "/a", "b/b/b/../../..", true},
      {dest + "/bin/sh", "/bin/busybox", false},
      {dest + "/bin/sh", "/", false},
      {dest + "/a/b", "../../../x", false},
      {dest + "/a", "..\\..\\x", false},
      {dest + "/x", "\\x", false},
  };
  for (const auto& c : cases) {
    Status st = safeLink(dest, c.link, c.target);
    EXPECT_EQ(bool(st), c.ok) << c.link << " -> " << c.target;
    if (!st) {
      // The message escapes backslashes, so a target written with single backslashes appears with
      // each one doubled.
      EXPECT_EQ(st.error().message(), fmt::format("symlink \"{}\" points outside the image",
                                                  c.target == "..\\..\\x" ? "..\\\\..\\\\x"
                                                  : c.target == "\\x"     ? "\\\\x"
                                                                          : c.target));
    }
  }
}

}  // namespace
}  // namespace vesk::api

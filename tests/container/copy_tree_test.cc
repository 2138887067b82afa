// The manifest of a kept project copy: what it records must come back whole, a manifest cut
// short or altered must never be taken for one (a start then copies everything anew), and the
// comparison must see every change a copy shows.
#include "container/copy_tree.h"

#include <gtest/gtest.h>

namespace vesk::container {
namespace {

using Kind = TreeEntry::Kind;

// Sample packs values a line-based text could mangle: a header with its own newlines, a path with
// a space and a newline, a nineteen-digit nanosecond mtime, the -1 ctime, and a link target that
// climbs upward. It also covers one entry of each of the three kinds.
Manifest Sample() {
  return Manifest{
      "/app\numask 22\n-\n",
      {
          {.path = "", .kind = Kind::kDir, .perm = 0755, .link = ""},
          {.path = "name with spaces\nand a newline",
           .kind = Kind::kFile,
           .perm = 0644,
           .size = 12,
           .ino = 99,
           .mtime_ns = 1700000000123456789,
           .ctime_ns = -1,
           .link = ""},
          {.path = "l", .kind = Kind::kLink, .perm = 0777, .link = "../../etc/passwd"},
      },
  };
}

// Entries are compared by position, field by field, so a decode that reorders entries or drops any
// field fails as surely as one that loses an entry.
bool Same(const Manifest& a, const Manifest& b) {
  if (a.header != b.header || a.entries.size() != b.entries.size()) return false;
  for (std::size_t i = 0; i < a.entries.size(); ++i) {
    const auto &x = a.entries[i], &y = b.entries[i];
    if (x.path != y.path || x.kind != y.kind || x.perm != y.perm || x.size != y.size ||
        x.ino != y.ino || x.mtime_ns != y.mtime_ns || x.ctime_ns != y.ctime_ns || x.link != y.link)
      return false;
  }
  return true;
}

TEST(CopyManifestTest, ComesBackWholeAndNeverFromAPartOrAnAlteredCopy) {
  const std::string text = EncodeManifest(Sample());
  auto back = DecodeManifest(text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(Same(*back, Sample()));
  // Every proper prefix, from the empty text at cut 0 up to one byte short, must be refused, so a
  // manifest written only in part is never read as a complete one.
  for (std::size_t cut = 0; cut < text.size(); ++cut) {
    EXPECT_FALSE(DecodeManifest(text.substr(0, cut))) << "cut at " << cut;
  }
  // A single byte after a complete manifest is refused as well, so the end of the text must be
  // exact and not merely reached.
  EXPECT_FALSE(DecodeManifest(text + "x"));
  std::string other_kind = text;
  // The file entry is written as its kind letter followed by its mode in decimal (0644 octal is
  // 420). Turning that letter into 'x' leaves the length and layout intact, so only the check on
  // the kind can refuse it.
  other_kind[other_kind.find("f 420")] = 'x';
  EXPECT_FALSE(DecodeManifest(other_kind));
}

TEST(CopyManifestTest, AnyChangeACopyShowsMakesTheEntryDiffer) {
  const TreeEntry file{.path = "a",
                       .kind = Kind::kFile,
                       .perm = 0644,
                       .size = 5,
                       .ino = 7,
                       .mtime_ns = 100,
                       .ctime_ns = 200,
                       .link = ""};
  const TreeEntry dir{
      .path = "d", .kind = Kind::kDir, .perm = 0755, .mtime_ns = 1, .ctime_ns = 1, .link = ""};
  const TreeEntry link{.path = "l", .kind = Kind::kLink, .perm = 0777, .link = "x"};
  struct Case {
    const char* name;
    TreeEntry was, now;
    bool same;
  };
  // The entry is taken by value, so each case changes a fresh copy and the shared base entries
  // stay as declared.
  auto with = [](TreeEntry e, auto change) {
    change(e);
    return e;
  };
  // A change to ctime alone must count, as when contents are rewritten and mtime is restored. A -1
  // ctime on the old side never matches anything. For a directory, mtime and ctime are ignored but
  // the mode still counts.
  const Case cases[] = {
      {"unchanged file", file, file, true},
      {"contents rewritten in place, times put back", file,
       with(file, [](TreeEntry& e) { e.ctime_ns = 201; }), false},
      {"size", file, with(file, [](TreeEntry& e) { e.size = 6; }), false},
      {"replaced by another file", file, with(file, [](TreeEntry& e) { e.ino = 8; }), false},
      {"modified", file, with(file, [](TreeEntry& e) { e.mtime_ns = 101; }), false},
      {"mode", file, with(file, [](TreeEntry& e) { e.perm = 0600; }), false},
      {"changed too close to the last copy to be trusted",
       with(file, [](TreeEntry& e) { e.ctime_ns = -1; }), file, false},
      {"file became a directory", file, with(dir, [](TreeEntry& e) { e.path = "a"; }), false},
      {"directory with new contents", dir,
       with(dir, [](TreeEntry& e) { e.mtime_ns = e.ctime_ns = 9; }), true},
      {"directory mode", dir, with(dir, [](TreeEntry& e) { e.perm = 0700; }), false},
      {"link retargeted", link, with(link, [](TreeEntry& e) { e.link = "y"; }), false},
  };
  // The recorded entry is passed first and the current one second; the -1 case depends on that
  // order.
  for (const auto& c : cases) {
    EXPECT_EQ(SameEntry(c.was, c.now), c.same) << c.name;
  }
}

}  // namespace
}  // namespace vesk::container

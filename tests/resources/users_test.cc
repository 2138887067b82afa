/*
 * Tests the account handling of image roots. LoadImageMetadata reads an image's meta.json into an
 * optional default user and a list of groups. UserManager, built on a root path, collects users
 * from that metadata and a default root, and WriteFiles appends their lines after whatever the
 * root's passwd and group files already hold. The tests check line order, that a missing metadata
 * file gives empty metadata while malformed text fails with a prefixed message, and that links
 * inside the image are resolved within the root, never on the host.
 */
#include "resources/users.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "util/files.h"

namespace vesk::resources {
namespace {

// The order of calls sets the order of lines: the existing daemon line stays first, then the
// metadata user, then root. The unknown "labels" object does not stop the load.
TEST(UsersTest, MetadataUsersThenRootAppendedAfterTheImagesLines) {
  vesk::testing::TempDir root;
  ASSERT_TRUE(files::MkdirAll(root.path() + "/etc"));
  ASSERT_TRUE(files::Write(root.path() + "/etc/passwd", "daemon:x:1:1::/:/bin/false\n"));
  ASSERT_TRUE(files::Write(root.path() + "/meta.json", R"({
    "default_user": {"name": "app", "uid": 100, "gid": 101, "home": "/home/app",
                     "shell": "/bin/sh", "password": "x"},
    "groups": [{"NAME": "app", "gid": 101, "users": ["app"]}],
    "labels": {"ignored": true}})"));
  auto meta = LoadImageMetadata(root.path());
  ASSERT_TRUE(meta) << meta.error().message();

  UserManager um(root.path());
  um.AddUsersFromMetadata(*meta);
  // Called after AddUsersFromMetadata, so root comes last in both passwd and group.
  um.AddDefaultRoot();
  ASSERT_TRUE(um.WriteFiles());
  EXPECT_EQ(files::Read(root.path() + "/etc/passwd").value(),
            "daemon:x:1:1::/:/bin/false\n"
            "app:x:100:101:app:/home/app:/bin/sh\n"
            "root:x:0:0:root:/root:/bin/sh\n");
  // No group file existed before, so it holds only the two added lines.
  EXPECT_EQ(files::Read(root.path() + "/etc/group").value(), "app:x:101:app\nroot:x:0:root\n");
}

// An absent meta.json is not an error and yields no default user and no groups.
TEST(UsersTest, MetadataFileStates) {
  vesk::testing::TempDir image;
  auto missing = LoadImageMetadata(image.path());
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->DefaultUser);
  EXPECT_TRUE(missing->Groups.empty());

  // The second and third texts are valid JSON with the wrong types: a string where an object is
  // expected, and a string gid. Only the message prefix shared by all failures is asserted.
  const std::pair<std::string, std::string> bad[] = {
      {"{", "failed to parse meta.json: invalid JSON: "},
      {R"({"default_user": "root"})", "failed to parse meta.json: "},
      {R"({"groups": [{"gid": "101"}]})", "failed to parse meta.json: "},
  };
  for (const auto& [text, prefix] : bad) {
    ASSERT_TRUE(files::Write(image.path() + "/meta.json", text));
    auto r = LoadImageMetadata(image.path());
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().message().starts_with(prefix)) << r.error().message();
  }
}

TEST(UsersTest, MetadataLinkedOutOfTheImageIsNotReadFromTheHost) {
  vesk::testing::TempDir image, host;
  ASSERT_TRUE(files::Write(host.path() + "/meta.json", R"({"default_user": {"name": "host"}})"));
  // "b" is the image's own top; enough "b/" steps let "../" climb past it on the host.
  ASSERT_EQ(symlink(".", (image.path() + "/b").c_str()), 0);
  // Seen from the host, "b" is the image directory itself, so eight "b" steps stay there and the
  // eight ".." steps then climb eight levels, reaching / for any image path no deeper than that.
  // The absolute host path follows. Inside the image, ".." at the top stays at the top, so the
  // same link names a path that does not exist there.
  std::string target = "b/b/b/b/b/b/b/b";
  for (int i = 0; i < 8; ++i)
    target += "/..";
  target += host.path() + "/meta.json";
  ASSERT_EQ(symlink(target.c_str(), (image.path() + "/meta.json").c_str()), 0);
  ASSERT_TRUE(files::Exists(image.path() + "/meta.json"));  // the host file, seen from outside
  auto meta = LoadImageMetadata(image.path());
  ASSERT_TRUE(meta) << meta.error().message();
  EXPECT_FALSE(meta->DefaultUser);

  ASSERT_EQ(unlink((image.path() + "/meta.json").c_str()), 0);
  // A link to /dev/zero must also give empty metadata and not an error.
  ASSERT_EQ(symlink("/dev/zero", (image.path() + "/meta.json").c_str()), 0);
  meta = LoadImageMetadata(image.path());
  ASSERT_TRUE(meta) << meta.error().message();
  EXPECT_FALSE(meta->DefaultUser);
}

// /etc links to an absolute host path. WriteFiles resolves it inside the root, so passwd lands
// under root plus that path, and the host directory gets nothing.
TEST(UsersTest, EtcLinkedToTheHostIsWrittenInsideTheRoot) {
  vesk::testing::TempDir root, host_etc;
  ASSERT_EQ(symlink(host_etc.path().c_str(), (root.path() + "/etc").c_str()), 0);
  UserManager um(root.path());
  um.AddDefaultRoot();
  ASSERT_TRUE(um.WriteFiles());
  EXPECT_FALSE(files::Exists(host_etc.path() + "/passwd"));
  EXPECT_TRUE(files::Exists(root.path() + host_etc.path() + "/passwd"));
}

TEST(UsersTest, AccountFilesThatAreLinksAreFollowedInsideTheRoot) {
  // Images that keep their account files elsewhere and link them from /etc, relative or
  // absolute; the lines land in the file the link names, inside the root.
  const struct {
    std::string link, target_in_root;
  } cases[] = {
      {"../usr/lib/accounts/FILE", "/usr/lib/accounts/FILE"},
      {"/usr/lib/accounts/FILE", "/usr/lib/accounts/FILE"},
  };
  for (const auto& c : cases) {
    vesk::testing::TempDir root;
    ASSERT_TRUE(files::MkdirAll(root.path() + "/etc"));
    ASSERT_TRUE(files::MkdirAll(root.path() + "/usr/lib/accounts"));
    for (const std::string file : {"passwd", "group"}) {
      // Fills in the FILE placeholder: "/usr/lib/accounts/FILE" for "group" becomes
      // "/usr/lib/accounts/group".
      auto at = [&file](std::string text) { return text.replace(text.find("FILE"), 4, file); };
      ASSERT_TRUE(files::Write(root.path() + at(c.target_in_root), "daemon:x:1:1::/:/bin/false\n"));
      ASSERT_EQ(symlink(at(c.link).c_str(), (root.path() + "/etc/" + file).c_str()), 0);
    }
    UserManager um(root.path());
    um.AddDefaultRoot();
    auto written = um.WriteFiles();
    ASSERT_TRUE(written) << c.link << ": " << written.error().message();
    // Both the relative and the absolute link end in the same file under the root, with the seeded
    // line kept first.
    EXPECT_EQ(files::Read(root.path() + "/usr/lib/accounts/passwd").value(),
              "daemon:x:1:1::/:/bin/false\nroot:x:0:0:root:/root:/bin/sh\n")
        << c.link;
    EXPECT_EQ(files::Read(root.path() + "/usr/lib/accounts/group").value(),
              "daemon:x:1:1::/:/bin/false\nroot:x:0:root\n")
        << c.link;
  }
}

}  // namespace
}  // namespace vesk::resources

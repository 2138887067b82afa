#include "resources/user_lookup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_dir.h"
#include "util/files.h"

namespace vesk::resources {
namespace {

// Every form of an image's User, looked up in the root's own account files; the host's
// /etc/passwd (where "root" has uid 0 too, but "daemon" may differ) is never read.
TEST(UserLookupTest, TheImagesAccountsResolveEveryForm) {
  vesk::testing::TempDir root;
  ASSERT_TRUE(files::MkdirAll(root.path() + "/etc"));
  ASSERT_TRUE(files::Write(root.path() + "/etc/passwd",
                           "root:x:0:0:root:/root:/bin/sh\n"
                           "# a comment\n"
                           "app:x:1000:1001:app:/home/app:/bin/sh\n"
                           "broken:x:nope:1\n"
                           "daemon:x:4242:4243::/:/bin/false\n"));
  ASSERT_TRUE(files::Write(root.path() + "/etc/group",
                           "root:x:0:\napp:x:1001:\nweb:x:33:app,other\ndocker:x:999:app\n"
                           "daemon:x:4243:\n"));
  const struct {
    std::string spec;
    ProcessUser want;
  } ok[] = {
      {"app", {1000, 1001, {33, 999}, "/home/app"}},
      {"1000", {1000, 1001, {33, 999}, "/home/app"}},
      {"app:web", {1000, 33, {999}, "/home/app"}},
      {"app:5", {1000, 5, {33, 999}, "/home/app"}},
      {"daemon", {4242, 4243, {}, "/"}},
      {"root", {0, 0, {}, "/root"}},
      // A uid the image does not list stands for itself, with group 0 unless one is given.
      {"7777", {7777, 0, {}, ""}},
      {"7777:docker", {7777, 999, {}, ""}},
  };
  for (const auto& c : ok) {
    SCOPED_TRACE(c.spec);
    auto got = LookupUser(root.path(), c.spec);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  const struct {
    std::string spec, error;
  } bad[] = {
      {"nobody", "user nobody is not in the image's /etc/passwd"},
      {"broken", "user broken is not in the image's /etc/passwd"},
      {"app:nogroup", "group nogroup is not in the image's /etc/group"},
      {":1", "invalid user :1"},
      {"app:", "invalid user app:"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.spec);
    auto got = LookupUser(root.path(), c.spec);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
  // A root without account files knows no names, only numbers.
  vesk::testing::TempDir empty;
  EXPECT_FALSE(LookupUser(empty.path(), "app"));
  EXPECT_EQ(LookupUser(empty.path(), "1:2").value(), (ProcessUser{1, 2, {}, ""}));
}

}  // namespace
}  // namespace vesk::resources

/*
 * Checks the account lookups against small group and password files written into a per-test
 * temporary directory. GroupID finds a group's ID by name, HomeDir and UserName look up a user by
 * numeric ID, and InGroup combines the group and password files. Each test writes its file with
 * the fixture helper, then compares every lookup with an expected optional or boolean. Failures
 * are tagged with the input, so a failing table case can be told apart.
 */
#include "system/accounts.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "util/files.h"

namespace vesk::system {
namespace {

class AccountsTest : public ::testing::Test {
 protected:
  // Uses EXPECT rather than ASSERT because a gtest ASSERT cannot appear in a function that returns
  // a value.
  std::string WriteFile(const std::string& name, const std::string& text) {
    const std::string path = dir_.Join(name);
    EXPECT_TRUE(files::Write(path, text));
    return path;
  }
  // Created fresh for each test and removed, contents and all, when the fixture is destroyed.
  testing::TempDir dir_;
};

TEST_F(AccountsTest, GroupIDReadsTheGroupFile) {
  // Each kind of line here feeds one case below: a comment, a blank line, a '+' entry, a name that
  // another name starts with, a duplicate, an empty ID, an ID too large for 32 bits, a line with
  // too few fields, and a final line without a newline.
  const std::string file = WriteFile("group",
                                     "# local groups\n"
                                     "root:x:0:\n"
                                     "\n"
                                     "+vesk:x:77:\n"          // NIS compatibility, not an entry
                                     "vesker:x:1001:alice\n"  // the name is matched whole
                                     "vesk:x:1002:alice,bob\n"
                                     "vesk:x:1003:\n"  // a later duplicate loses
                                     "noid:x::\n"
                                     "huge:x:99999999999:\n"
                                     "short:x\n"
                                     "last:x:4294967294");  // no final newline
  struct Case {
    std::string name;
    std::optional<gid_t> want;
  };
  // vesk expects 1002 from the first of its two lines, not 1003. huge expects nothing because
  // 99999999999 does not fit a 32-bit gid_t. last expects 4294967294, which still fits and is read
  // without a trailing newline. The empty name matches no line.
  for (const auto& c : std::vector<Case>{{"root", 0},
                                         {"vesk", 1002},
                                         {"vesker", 1001},
                                         {"ves", std::nullopt},
                                         {"+vesk", std::nullopt},
                                         {"noid", std::nullopt},
                                         {"huge", std::nullopt},
                                         {"short", std::nullopt},
                                         {"last", 4294967294u},
                                         {"", std::nullopt}}) {
    // The name is streamed into the failure message so the failing table case can be identified.
    EXPECT_EQ(GroupID(c.name, file), c.want) << c.name;
  }
}

// A missing file yields nullopt for both lookups rather than an error.
TEST_F(AccountsTest, MissingFilesFindNothing) {
  EXPECT_EQ(GroupID("vesk", dir_.Join("absent")), std::nullopt);
  EXPECT_EQ(HomeDir(0, dir_.Join("absent")), std::nullopt);
}

TEST_F(AccountsTest, HomeDirReadsThePasswordFile) {
  // nohome has an empty home field, and again reuses ID 1000 after alice.
  const std::string file = WriteFile("passwd",
                                     "root:x:0:0:root:/root:/bin/ash\n"
                                     "nohome:x:5:5:::/bin/false\n"
                                     "alice:x:1000:1000:Alice,,,:/home/alice:/bin/sh\n"
                                     "again:x:1000:1000::/home/again:/bin/sh\n");
  EXPECT_EQ(HomeDir(0, file), "/root");
  // Expecting alice's home for 1000 shows that the first entry carrying an ID wins over the later
  // again line.
  EXPECT_EQ(HomeDir(1000, file), "/home/alice");
  // An empty home field counts as no home at all.
  EXPECT_EQ(HomeDir(5, file), std::nullopt);
  EXPECT_EQ(HomeDir(42, file), std::nullopt);
}

TEST_F(AccountsTest, UserNameAndGroupMembership) {
  const std::string passwd = WriteFile("passwd",
                                       "root:x:0:0:root:/root:/bin/ash\n"
                                       "alice:x:1000:1000::/home/alice:/bin/sh\n"
                                       "carol:x:1002:1002::/home/carol:/bin/sh\n"
                                       "dave:x:1003:4242::/home/dave:/bin/sh\n"
                                       "again:x:1000:1000::/home/again:/bin/sh\n");
  // The later vesk line (4243) must be ignored, so vesk means only ID 4242 and the members alice
  // and bob.
  const std::string group = WriteFile("group",
                                      "root:x:0:\n"
                                      "vesker:x:1001:carol\n"
                                      "vesk:x:4242:alice,bob\n"
                                      "vesk:x:4243:carol\n");  // a later duplicate loses
  EXPECT_EQ(UserName(0, passwd), "root");
  EXPECT_EQ(UserName(1000, passwd), "alice") << "the first entry of an ID";
  EXPECT_EQ(UserName(42, passwd), std::nullopt);
  struct Case {
    std::string user;
    std::string group;
    bool want;
  };
  // dave is listed on no group line, yet he is a member because his password-file group 4242 is
  // vesk's ID. carol is listed only on the ignored second vesk line, so she is not. ali is a
  // prefix of alice and must not match.
  for (const auto& c : std::vector<Case>{{"alice", "vesk", true},
                                         {"bob", "vesk", true},   // listed without an account
                                         {"dave", "vesk", true},  // primary group only
                                         {"carol", "vesk", false},
                                         {"ali", "vesk", false},
                                         {"alice", "nogroup", false},
                                         {"", "vesk", false}}) {
    EXPECT_EQ(InGroup(c.user, c.group, group, passwd), c.want) << c.user << " " << c.group;
  }
}

}  // namespace
}  // namespace vesk::system

#include <gtest/gtest.h>

#include "container/init.h"

namespace vesk::container {
namespace {

InitPlan Account(unsigned uid, unsigned gid, std::vector<unsigned> groups = {}) {
  InitPlan plan;
  plan.set_user = true;
  plan.uid = uid;
  plan.gid = gid;
  plan.groups = std::move(groups);
  return plan;
}

// The account crosses into veskd executed as the init as text: what goes in comes out, and a
// damaged text is refused rather than read as some other account.
TEST(InitUserTest, TheAccountTextRoundTripsAndDamageIsRefused) {
  for (const InitPlan& plan :
       {Account(1000, 1001), Account(0, 0, {33}), Account(7, 8, {1, 2, 3})}) {
    const std::string text = UserText(plan);
    SCOPED_TRACE(text);
    InitPlan back;
    ASSERT_TRUE(ParseUserText(text, back));
    EXPECT_TRUE(back.set_user);
    EXPECT_EQ(back.uid, plan.uid);
    EXPECT_EQ(back.gid, plan.gid);
    EXPECT_EQ(back.groups, plan.groups);
  }
  EXPECT_EQ(UserText(Account(7, 8, {1, 2})), "7:8:1,2");
  for (const char* bad : {"", "7", "7:", ":8", "7:8:", "7:8:1,", "7,8", "7:8:1:2", "x:8", "7:8:-1",
                          "99999999999:1"}) {
    SCOPED_TRACE(bad);
    InitPlan plan;
    EXPECT_FALSE(ParseUserText(bad, plan));
    EXPECT_FALSE(plan.set_user);
  }
}

}  // namespace
}  // namespace vesk::container

#include "util/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vesk {
namespace {

const Error kNotFound("network not found");

Result<int> Lookup(bool found) {
  if (!found) return Fail(kNotFound);
  return 1;
}

TEST(ErrorTest, WrappingKeepsIdentityAndPrefixesText) {
  auto r = Lookup(false);
  ASSERT_FALSE(r);
  const Error wrapped = Wrap(Wrap(r.error(), "connect web"), "network setup");
  EXPECT_EQ(wrapped.message(), "network setup: connect web: network not found");
  EXPECT_TRUE(wrapped.Is(kNotFound));
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->message(), "connect web: network not found");
}

TEST(ErrorTest, SameTextIsNotTheSameError) {
  const Error lookalike("network not found");
  EXPECT_FALSE(lookalike.Is(kNotFound));
  EXPECT_FALSE(Errorf("network {}", "not found").Is(kNotFound));
  EXPECT_TRUE(kNotFound.Is(kNotFound));
}

TEST(ErrorTest, SystemErrorsReadLikeThePlatform) {
  EXPECT_EQ(SysError("open", "/x", ENOENT).message(), "open /x: no such file or directory");
  EXPECT_EQ(SysError("getwd", "", EACCES).message(), "getwd: permission denied");
}

}  // namespace
}  // namespace vesk

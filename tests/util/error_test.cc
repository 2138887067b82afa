/*
 * Tests Error identity and text. Wrap prefixes the message and keeps a cause chain, while Is still
 * matches the original object. Errors with equal text stay distinct. SysError joins step, path and
 * errno text, and ErrnoText follows strerror_r.
 */
#include "util/error.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace vesk {
namespace {

// Is compares against this object's identity, not its text.
const Error kNotFound("network not found");

Result<int> Lookup(bool found) {
  if (!found) return Fail(kNotFound);
  return 1;
}

TEST(ErrorTest, WrappingKeepsIdentityAndPrefixesText) {
  auto r = Lookup(false);
  ASSERT_FALSE(r);
  // Each Wrap adds its prefix with ": ". The outer error's cause is the one-level wrap, not the
  // original.
  const Error wrapped = Wrap(Wrap(r.error(), "connect web"), "network setup");
  EXPECT_EQ(wrapped.message(), "network setup: connect web: network not found");
  EXPECT_TRUE(wrapped.Is(kNotFound));
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->message(), "connect web: network not found");
}

TEST(ErrorTest, SameTextIsNotTheSameError) {
  // Equal text from a separate constructor, or from Errorf, is a different error.
  const Error lookalike("network not found");
  EXPECT_FALSE(lookalike.Is(kNotFound));
  EXPECT_FALSE(Errorf("network {}", "not found").Is(kNotFound));
  EXPECT_TRUE(kNotFound.Is(kNotFound));
}

TEST(ErrorTest, SystemErrorsReadLikeThePlatform) {
  EXPECT_EQ(SysError("open", "/x", ENOENT).message(), "open /x: no such file or directory");
  // An empty path leaves just the step before the colon.
  EXPECT_EQ(SysError("getwd", "", EACCES).message(), "getwd: permission denied");
}

// The text made without allocation (a container's init writes it) is the C library's own
// message with its first letter lowered, except for an initialism; a small buffer cuts it.
TEST(ErrorTest, ErrnoTextIsTheLibraryMessageLowered) {
  for (int err = 0; err < 140; ++err) {
    char buf[256];
    // Assigning the result to a string relies on the GNU strerror_r, which returns the message
    // pointer.
    std::string want = strerror_r(err, buf, sizeof buf);
    // For example, "No such file or directory" becomes "no such file or directory", while "RFS
    // specific error" keeps its capital because its second letter is upper case.
    if (want.size() > 1 && std::islower(static_cast<unsigned char>(want[1]))) {
      want[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(want[0])));
    }
    EXPECT_EQ(ErrnoText(err), want) << err;
  }
  EXPECT_EQ(ErrnoText(EDOTDOT), "RFS specific error");
  // Numbers outside the table, negatives included, still get a message carrying the number.
  EXPECT_EQ(ErrnoText(9999), "unknown error 9999");
  EXPECT_EQ(ErrnoText(-5), "unknown error -5");
  char small[8];
  // An 8-byte buffer holds 7 characters plus the terminating NUL, and the return value counts
  // those 7.
  EXPECT_EQ(ErrnoTextInto(ENOENT, small, sizeof small), 7U);
  EXPECT_STREQ(small, "no such");
}

}  // namespace
}  // namespace vesk

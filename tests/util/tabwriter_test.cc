/*
 * Checks that TabWriter buffers text until Flush and then aligns tab-separated cells as Go's
 * text/tabwriter does, with two spaces of padding. Flush also empties the buffer.
 */
#include "util/tabwriter.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

struct AlignCase {
  const char* name;
  std::string in;
  std::string want;
};

TEST(TabWriterTest, AlignsLikeGoTabwriter) {
  // For example, "ID" and "1" share a column two characters wide, so each cell is padded to 4: "ID
  // " and "1   ".
  const AlignCase cases[] = {
      {"columns padded by two", "ID\tNAME\tIP\n1\tweb\t10.0.0.2\n",
       "ID  NAME  IP\n1   web   10.0.0.2\n"},
      {"text after the last tab is no cell", "a\tb\tlong trailing text\naaaa\tb\tx\n",
       "a     b  long trailing text\naaaa  b  x\n"},
      {"a line without the column ends its block", "a\tb\naaaa\nc\tdd\n", "a  b\naaaa\nc  dd\n"},
      {"inner column block shorter than outer", "a\tb\tc\naa\tbbbb\n", "a   b  c\naa  bbbb\n"},
      {"empty cells still take the padding", "\tx\n\ty\n", "  x\n  y\n"},
      {"width counts characters, not bytes", "\xc3\xa9\tx\nab\ty\n", "\xc3\xa9   x\nab  y\n"},
      {"no final line end", "a\tb", "a  b"},
      {"empty input", "", ""},
  };
  for (const auto& c : cases) {
    TabWriter tw;
    tw.Write(c.in);
    EXPECT_EQ(tw.Flush(), c.want) << c.name;
  }
}

// Both lines belong to one column block even though they arrive in separate writes. "x" is
// therefore padded to the width of "longer", 6 plus 2, which makes 8.
TEST(TabWriterTest, WritesAccumulateUntilFlush) {
  TabWriter tw;
  tw.Write("x\t");
  tw.Write("y\nlonger\tz\n");
  EXPECT_EQ(tw.Flush(), "x       y\nlonger  z\n");
  // The first Flush consumed everything, so nothing is left to return.
  EXPECT_EQ(tw.Flush(), "");
}

}  // namespace
}  // namespace vesk

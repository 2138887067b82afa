#include "util/quote.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(QuoteTest, MatchesGoStrconvQuote) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"web", R"("web")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"h\xc3\xa9llo", "\"h\xc3\xa9llo\""},          // é is printable
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji, a symbol
      {"\xc2\xa0", R"("\u00a0")"},                   // no-break space is not printable
      {"\xe2\x80\x8b", R"("\u200b")"},               // format character
      {"\xe2\x80\xa8", R"("\u2028")"},               // line separator
      {"\xcd\xb8", R"("\u0378")"},                   // unassigned
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},       // tag, outside the BMP
      {"\xff", R"("\xff")"},                         // invalid byte
      {"\xc0\xaf", R"("\xc0\xaf")"},                 // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},         // encoded surrogate
      {"a\xe2\x82", R"("a\xe2\x82")"},               // truncated sequence
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // a real U+FFFD stays
  };
  for (const auto& c : cases)
    EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace vesk

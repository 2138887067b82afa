/*
 * Checks the language helpers: NormalizeLang keeps only exact "uk", "en" and "de" and maps
 * everything else, including "EN" and "de ", to "ru"; say picks among texts given in ru, en, de,
 * uk order by the normalized code; formatBytes shows sizes as MB or GB in the language's unit.
 */
#include "desktop/lang.h"

#include <gtest/gtest.h>

namespace vesk::desktop {
namespace {

TEST(Lang, NormalizeKeepsOnlyTheThreeOtherCodes) {
  struct Case {
    std::string_view in, out;
  };
  for (const Case& c : std::initializer_list<Case>{{"ru", "ru"},
                                                   {"", "ru"},
                                                   {"EN", "ru"},
                                                   {"ukr", "ru"},
                                                   {"fr", "ru"},
                                                   {"uk", "uk"},
                                                   {"en", "en"},
                                                   {"de", "de"},
                                                   {"de ", "ru"}}) {
    EXPECT_EQ(NormalizeLang(c.in), c.out) << '"' << c.in << '"';
  }
}

TEST(Lang, SayPicksByNormalizedCode) {
  struct Case {
    std::string_view lang, text;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"ru", "да"}, {"en", "yes"}, {"de", "ja"}, {"uk", "так"}, {"xx", "да"}, {"", "да"}}) {
    EXPECT_EQ(say(c.lang, "да", "yes", "ja", "так"), c.text) << c.lang;
  }
}

TEST(Lang, FormatBytesUnitsAndRounding) {
  struct Case {
    std::uint64_t bytes;
    std::string_view lang, text;
  };
  constexpr std::uint64_t kGiB = 1073741824;
  // Below 1 GiB the size is whole MB, cut down: kGiB - 1 shows 1023 MB and 1048575 bytes shows 0.
  // From 1 GiB it is GB with one decimal, and 1.05 GiB shows 1.0.
  for (const Case& c : std::initializer_list<Case>{
           {kGiB - 1, "en", "1023 MB"},
           {kGiB, "de", "1.0 GB"},
           {kGiB + kGiB / 2, "uk", "1.5 ГБ"},
           {1048575, "ru", "0 МБ"},
           {0, "ru", "0 МБ"},
           {512 * 1048576ull, "xx", "512 МБ"},
           {900 * 1048576ull, "ru", "900 МБ"},
           {50 * kGiB, "en", "50.0 GB"},
           {12 * kGiB + kGiB / 2, "ru", "12.5 ГБ"},
           {kGiB + kGiB / 20, "en", "1.0 GB"},
       }) {
    EXPECT_EQ(formatBytes(c.bytes, c.lang), c.text) << c.bytes << " " << c.lang;
  }
  // Without a language the Russian unit is used.
  EXPECT_EQ(FormatBytes(2 * kGiB), "2.0 ГБ");
}

}  // namespace
}  // namespace vesk::desktop

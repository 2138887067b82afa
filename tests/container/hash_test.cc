/*
 * Checks that Hash yields ids of the form decimal seconds, a dash and a decimal number. The
 * seconds must lie within five seconds of the clock read before the loop, the number must fit in
 * 32 unsigned bits, and nearly all of 200 ids must differ.
 */
#include "identifiers/hash.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>

namespace vesk::identifiers {
namespace {

TEST(HashTest, SecondsDashRandomNumber) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = Hash();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(id, m, std::regex(R"((\d+)-(\d+))"))) << id;
    // The current epoch second has ten digits, so a dash and at least one digit make twelve
    // characters.
    EXPECT_GE(id.size(), 12u);
    EXPECT_LE(std::abs(std::stoll(m[1]) - now), 5);
    // 4294967295 is the largest unsigned 32-bit value.
    EXPECT_LE(std::stoull(m[2]), 4294967295ull);
    seen.insert(id);
  }
  // More than 190 distinct ids out of 200 allows a few repeats within the same second.
  EXPECT_GT(seen.size(), 190u);
}

}  // namespace
}  // namespace vesk::identifiers

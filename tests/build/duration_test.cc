/*
 * Checks ParseDuration against a table. Each good text must give its count of nanoseconds. Each
 * bad one must come back as an error whose message contains "invalid duration": empty, a missing
 * number or unit, an unknown unit, extra dots, or a value too large to hold.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "build/config.h"

namespace vesk::build {
namespace {

// HEALTHCHECK's durations come from a user's Dockerfile: every bad one is an error value.
TEST(ParseDurationTest, GoodDurationsAndBadOnesAsErrors) {
  const struct {
    std::string_view text;
    std::int64_t ns;
  } good[] = {{"5s", 5'000'000'000},
              {"1m30s", 90'000'000'000},
              {"1.5s", 1'500'000'000},
              {"200ms", 200'000'000},
              {"10us", 10'000}};
  for (const auto& c : good) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text;
    // Units combine: 1m30s is 60 + 30 seconds, which is 90'000'000'000 ns.
    EXPECT_EQ(*d, c.ns) << c.text;
  }
  for (const std::string_view bad :
       {"", "s", ".s", "..s", "5", "5x", "1.2.3s", "99999999999999999999999999999999999999999h",
        "999999999999999999999999h"}) {
    auto d = ParseDuration(bad);
    ASSERT_FALSE(d) << bad;
    EXPECT_NE(d.error().message().find("invalid duration"), std::string::npos) << bad;
  }
}

}  // namespace
}  // namespace vesk::build

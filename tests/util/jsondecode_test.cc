/*
 * Tests that Parse followed by DecodeObject with field binders fills a struct the way Go's
 * encoding/json does. Keys match without regard to letter case and unknown keys are skipped. A
 * null leaves scalar fields as they were but empties lists and maps. Wrong value types, non-object
 * documents and bad or trailing text are refused.
 */
#include "util/jsondecode.h"

#include <gtest/gtest.h>

namespace vesk::json {
namespace {

struct Rec {
  std::string name;
  std::int64_t pid = 0;
  std::vector<std::string> cmd;
  std::map<std::string, std::string> env;
};

// The record is taken by value as the starting state, so a test can see which fields a decode
// leaves alone. The binders write into r, which is returned only when both parsing and decoding
// succeed.
Result<Rec> DecodeRec(std::string_view text, Rec r = {}) {
  auto v = Parse(text);
  if (!v) return Fail(v.error());
  auto d = DecodeObject(
      *v, {Str("name", r.name), Int("pid", r.pid), StrList("cmd", r.cmd), StrMap("env", r.env)});
  if (!d) return Fail(d.error());
  return r;
}

TEST(JsonDecodeTest, FillsFieldsTheWayGoDoes) {
  auto r = DecodeRec(R"({"NAME":"web","pid":12,"cmd":["a","b"],"env":{"K":"V"},"other":[1]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "web");  // letter case of keys does not matter
  EXPECT_EQ(r->pid, 12);
  EXPECT_EQ(r->cmd, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->env.at("K"), "V");

  // Every field is pre-filled, so the null case shows which fields null preserves and which it
  // clears.
  Rec before{"keep", 5, {"x"}, {{"a", "b"}}};
  auto nulls = DecodeRec(R"({"name":null,"pid":null,"cmd":null,"env":null})", before);
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->name, "keep");
  EXPECT_EQ(nulls->pid, 5);
  EXPECT_TRUE(nulls->cmd.empty());
  EXPECT_TRUE(nulls->env.empty());

  // A document that is just null succeeds and leaves every field untouched.
  auto whole_null = DecodeRec("null", before);
  ASSERT_TRUE(whole_null);
  EXPECT_EQ(whole_null->name, "keep");
}

TEST(JsonDecodeTest, RejectsWrongTypesAndBadText) {
  // Among these, 1.5 and "1" are refused for the integer field, and so is text after a complete
  // object.
  const char* bad[] = {
      R"({"cmd":"ls"})",
      R"({"cmd":["ls",1]})",
      R"({"name":5})",
      R"({"pid":1.5})",
      R"({"pid":"1"})",
      R"({"env":{"a":1}})",
      R"([])",
      R"("text")",
      R"({"name":"x"} x)",
      R"({)",
      "",
      "ping",
  };
  for (const char* text : bad)
    EXPECT_FALSE(DecodeRec(text)) << text;
}

}  // namespace
}  // namespace vesk::json

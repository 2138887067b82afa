#include "util/gojson.h"

#include <gtest/gtest.h>

namespace vesk::json {
namespace {

// Starts from an empty buffer, so the result is exactly the quoted form, surrounding quotes
// included.
std::string Encoded(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

TEST(GoJsonTest, StringsAreEscapedAsGoWritesThem) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  // Streaming the expected text into the failure message names the case that failed.
  for (const auto& [in, want] : cases)
    EXPECT_EQ(Encoded(in), want) << want;
}

TEST(GoJsonTest, IndentedLayout) {
  Writer w;
  w.BeginObject();
  w.Key("id").String("1-2");
  // Empty containers print as [] and {} on one line, with no inner indentation.
  w.Key("empty_list").BeginArray().EndArray();
  w.Key("empty_obj").BeginObject().EndObject();
  w.Key("list").Strings({"a", "b"});
  // The pairs are given as b then a, but the expected output lists the keys in sorted order.
  w.Key("map").StringMap({{"b", "2"}, {"a", "1"}});
  w.Key("nested").BeginArray().BeginObject().Key("k").Int(-3).EndObject().EndArray();
  w.Key("n").Uint(7).Key("t").Bool(true).Key("z").Null();
  w.EndObject();
  EXPECT_EQ(w.str(), R"({
  "id": "1-2",
  "empty_list": [],
  "empty_obj": {},
  "list": [
    "a",
    "b"
  ],
  "map": {
    "a": "1",
    "b": "2"
  },
  "nested": [
    {
      "k": -3
    }
  ],
  "n": 7,
  "t": true,
  "z": null
})");
}

TEST(GoJsonTest, CompactLayout) {
  // Passing false selects the compact layout, with no spaces after colons and no line breaks.
  Writer w(false);
  w.BeginObject().Key("op").String("EXEC").Key("cmd").Strings({"ls", "-la"}).EndObject();
  EXPECT_EQ(w.str(), R"({"op":"EXEC","cmd":["ls","-la"]})");
}

}  // namespace
}  // namespace vesk::json

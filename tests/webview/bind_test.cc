// The binding protocol without a browser: what a page message turns into.
#include "webview/bind.h"

#include <gtest/gtest.h>

namespace vesk::webview {
namespace {

// Shared table of bindings that answer at once, covering a plain value, a Result that can fail, no
// return value, a failing Status and raw JSON.
Bindings Table() {
  Bindings b;
  b.Add("add", Typed([](int x, int y) { return x + y; }));
  // An empty name takes the Fail branch, so the promise rejects with the error message as its
  // reason, as case id 2 expects.
  b.Add("greet", Typed([](std::string name) -> Result<std::string> {
          if (name.empty()) return Fail(Error("no name"));
          return "hi " + name;
        }));
  b.Add("nothing", Typed([] {}));
  b.Add("status", Typed([]() -> Status { return Fail(Error("it \"broke\"")); }));
  // RawJSON text is placed into the settle script as is, not quoted as a string, as case id 6
  // expects.
  b.Add("raw", Typed([] { return RawJSON{R"({"z":1,"a":[]})"}; }));
  return b;
}

// The settle script of one call, "" when the message was not a call.
std::string Handle(const Bindings& b, std::string_view message) {
  std::string script;
  // Bindings that answer at once call the sink before Handle returns, so script is already filled
  // when this line finishes.
  const bool call = b.Handle(message, [&](std::string s) { script = std::move(s); });
  // A call must produce a script and a non-call none; this check holds only for bindings that
  // answer at once, so the Later test calls b.Handle directly instead.
  EXPECT_EQ(call, !script.empty()) << message;
  return script;
}

TEST(BindingsTest, CallsSettleTheirPromise) {
  struct Case {
    std::string message;
    std::string script;
  };
  const Case cases[] = {
      {R"({"id":7,"name":"add","args":[2,3]})", "window.__vesk.settle(7, true, 5);"},
      {R"({"id":1,"name":"greet","args":["Вася <b>"]})",
       R"(window.__vesk.settle(1, true, "hi Вася <b>");)"},
      {R"({"id":2,"name":"greet","args":[""]})", R"(window.__vesk.settle(2, false, "no name");)"},
      {R"({"id":3,"name":"nothing","args":[]})", "window.__vesk.settle(3, true, null);"},
      {R"({"id":4,"name":"nothing"})", "window.__vesk.settle(4, true, null);"},
      {R"({"id":5,"name":"status","args":[]})",
       R"(window.__vesk.settle(5, false, "it \"broke\"");)"},
      {R"({"id":6,"name":"raw","args":[]})", R"(window.__vesk.settle(6, true, {"z":1,"a":[]});)"},
      // Extra arguments are ignored, missing or mistyped ones reject the call.
      {R"({"id":8,"name":"add","args":[1,2,3]})", "window.__vesk.settle(8, true, 3);"},
      {R"({"id":9,"name":"add","args":[1]})",
       R"(window.__vesk.settle(9, false, "want 2 arguments");)"},
      {R"({"id":10,"name":"nope","args":[]})",
       R"(window.__vesk.settle(10, false, "no function nope is bound");)"},
      // Not calls: nothing to answer.
      {"not json", ""},
      {R"({"name":"add","args":[1,2]})", ""},
      {R"({"id":"1","name":"add"})", ""},
      {R"([1,2])", ""},
  };
  // One const table serves every case, so handling a message must not change the bindings.
  const Bindings b = Table();
  for (const auto& c : cases)
    EXPECT_EQ(Handle(b, c.message), c.script) << c.message;
}

TEST(BindingsTest, MistypedArgumentRejectsWithItsReason) {
  const std::string out = Handle(Table(), R"({"id":1,"name":"add","args":["x",1]})");
  // rfind with position 0 is a starts-with check: the reason begins with "arguments: " and the
  // rest comes from the type check.
  EXPECT_EQ(out.rfind("window.__vesk.settle(1, false, \"arguments: ", 0), 0u) << out;
  EXPECT_NE(out.find("must be number"), std::string::npos) << out;
}

TEST(BindingsTest, LaterAnswersWhenTheWorkIsDone) {
  Bindings b;
  Answer kept;
  std::string got;
  // Later hands the handler an Answer instead of settling when the handler returns.
  b.Add("slow", Later([&](Answer answer, std::string what) {
          got = what;
          kept = std::move(answer);
        }));
  std::string script;
  ASSERT_TRUE(b.Handle(R"({"id":4,"name":"slow","args":["x"]})",
                       [&](std::string s) { script = std::move(s); }));
  EXPECT_EQ(got, "x");
  // The handler stored the Answer without using it, so nothing has been settled yet.
  EXPECT_EQ(script, "");
  // Invoking the kept Answer settles with id 4, taken from the original message, after Handle has
  // already returned.
  kept(Reply(Result<int>(42)));
  EXPECT_EQ(script, "window.__vesk.settle(4, true, 42);");
}

TEST(BindingsTest, ValuesBecomeSafeJavaScript) {
  // The settle script is evaluated as code: a result must never end the string early.
  EXPECT_EQ(ToJSONText(std::string("a\"b</script>\n\u2028")), "\"a\\\"b</script>\\n\u2028\"");
  // An invalid UTF-8 byte is replaced by U+FFFD rather than copied into the script.
  EXPECT_EQ(ToJSONText(std::string("bad \xff byte")), "\"bad \xEF\xBF\xBD byte\"");
  // Stub quotes the name both as the window property and as the call argument, escaping the double
  // quotes the same way in each.
  EXPECT_EQ(Bindings::Stub("it's \"x\""),
            "window[\"it's \\\"x\\\"\"] = (...args) => window.__vesk.call(\"it's \\\"x\\\"\", "
            "args);\n");
}

}  // namespace
}  // namespace vesk::webview

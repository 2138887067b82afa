/*
 * Checks FlagSet against Go's flag package. A table of command lines is parsed by a set that
 * defines the logs command's three string flags. Each case names either the resulting values and
 * leftover arguments, or the exact error message, and the diagnostic stream is checked as well.
 * Further tables compare Usage text for various flag definitions, and a last test covers boolean
 * and integer flags.
 */
#include "util/flags.h"

#include <gtest/gtest.h>

namespace vesk::flags {
namespace {

// The "logs" command's set: two plain flags and one with a default.
constexpr std::string_view kLogsUsage =
    "Usage of logs:\n"
    "  -hash string\n"
    "    \tcontainer id\n"
    "  -name string\n"
    "    \tcontainer name\n"
    "  -type string\n"
    "    \toutput or daemon (default \"output\")\n";

// Fields left unset keep their initializers, so a case lists only what differs from parsing
// nothing: empty hash and name, type "output", no remaining arguments, and success.
struct ParseCase {
  std::string label{};
  std::vector<std::string> args{};
  std::string error{};  // empty: parsing succeeds
  std::string hash{};
  std::string name{};
  std::string type = "output";
  std::vector<std::string> rest{};
};

// Example: in DoubleDashIsConsumed, -hash takes h and the first -- ends flag parsing and is
// dropped, so -name and x stay positional even though -name is defined. In EqualsEmptyValue,
// -type= sets type to the empty string and x is left over.
const ParseCase kParseCases[] = {
    {.label = "NoArguments", .args = {}},
    {.label = "OneDash", .args = {"-name", "web"}, .name = "web"},
    {.label = "TwoDashes", .args = {"--name", "web"}, .name = "web"},
    {.label = "EqualsOneDash", .args = {"-name=web"}, .name = "web"},
    {.label = "EqualsTwoDashes", .args = {"--type=daemon"}, .type = "daemon"},
    {.label = "EqualsEmptyValue", .args = {"-type=", "x"}, .type = "", .rest = {"x"}},
    {.label = "ValueKeepsLaterEquals", .args = {"-name=a=b"}, .name = "a=b"},
    {.label = "ValueMayLookLikeAFlag", .args = {"-name", "-hash"}, .name = "-hash"},
    {.label = "LastRepeatWins", .args = {"-name", "a", "--name=b"}, .name = "b"},
    {.label = "StopsAtFirstNonFlag",
     .args = {"-name", "a", "ls", "-hash", "x"},
     .name = "a",
     .rest = {"ls", "-hash", "x"}},
    {.label = "DoubleDashIsConsumed",
     .args = {"-hash", "h", "--", "-name", "x"},
     .hash = "h",
     .rest = {"-name", "x"}},
    {.label = "OnlyFirstDoubleDashIsConsumed", .args = {"--", "--"}, .rest = {"--"}},
    {.label = "SingleDashIsAnArgument", .args = {"-", "-name", "a"}, .rest = {"-", "-name", "a"}},
    {.label = "ThreeDashes", .args = {"---x"}, .error = "bad flag syntax: ---x"},
    {.label = "EqualsWithoutName", .args = {"-=x"}, .error = "bad flag syntax: -=x"},
    {.label = "TwoDashesEqualsWithoutName", .args = {"--=x"}, .error = "bad flag syntax: --=x"},
    {.label = "Undefined", .args = {"-x"}, .error = "flag provided but not defined: -x"},
    {.label = "UndefinedWithValue",
     .args = {"-name", "a", "--bogus=1"},
     .error = "flag provided but not defined: -bogus"},
    {.label = "MissingValue",
     .args = {"-hash", "h", "-name"},
     .error = "flag needs an argument: -name"},
    {.label = "MissingValueTwoDashes",
     .args = {"--type"},
     .error = "flag needs an argument: -type"},
    {.label = "ShortHelp", .args = {"-h"}, .error = "flag: help requested"},
    {.label = "LongHelp", .args = {"-help"}, .error = "flag: help requested"},
    {.label = "DoubleDashHelp", .args = {"--help"}, .error = "flag: help requested"},
    {.label = "HelpWithValue", .args = {"-h=1"}, .error = "flag: help requested"},
};

// A fresh set per case keeps values from one case out of the next. The references from String are
// read after Parse, so they show what Parse stored.
void CheckParse(const ParseCase& c) {
  FlagSet fs("logs");
  StringStream diag;
  fs.SetOutput(diag);
  const std::string& hash = fs.String("hash", "", "container id");
  const std::string& name = fs.String("name", "", "container name");
  const std::string& type = fs.String("type", "output", "output or daemon");

  // The output stream is set to diag before parsing, so both usage and error text land there and
  // can be compared.
  const Status st = fs.Parse(c.args);
  if (c.error.empty()) {
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(hash, c.hash);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(fs.Args(), c.rest);
    EXPECT_EQ(diag.str(), "");
    return;
  }
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), c.error);
  // A help request matches ErrHelp and prints only the usage. Every other error prints its message
  // on its own line before the usage.
  if (c.error == "flag: help requested") {
    EXPECT_TRUE(st.error().Is(ErrHelp()));
    EXPECT_EQ(diag.str(), kLogsUsage);
  } else {
    EXPECT_FALSE(st.error().Is(ErrHelp()));
    EXPECT_EQ(diag.str(), c.error + "\n" + std::string(kLogsUsage));
  }
}

TEST(FlagSetParse, ReadsFlagsAsGoDoes) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.label);
    CheckParse(c);
  }
}

// Help is only implicit: once a flag named h is defined, -h takes a value like any string flag and
// prints nothing.
TEST(FlagSetParse, DefinedHelpFlagIsAnOrdinaryFlag) {
  FlagSet fs("x");
  StringStream diag;
  fs.SetOutput(diag);
  const std::string& h = fs.String("h", "", "host");
  ASSERT_TRUE(fs.Parse({"-h", "example"}));
  EXPECT_EQ(h, "example");
  EXPECT_EQ(diag.str(), "");
}

struct FlagDef {
  std::string name;
  std::string default_value;
  std::string usage;
};

struct UsageCase {
  std::string label;
  std::string set;
  std::vector<FlagDef> flags;
  std::string want;
};

// The first case defines flags out of name order yet expects kLogsUsage, so Usage sorts them. An
// empty set name drops " of NAME" from the heading. A default is shown quoted, so the quote and
// tab become \" and \t. A back-quoted word replaces "string" as the value name and loses its
// quotes in the text. An empty back-quoted name leaves none, and a one-letter flag without one
// keeps its usage on the same line after a tab.
const UsageCase kUsageCases[] = {
    {"SortedByNameWithQuotedDefault",
     "logs",
     {{"type", "output", "output or daemon"},
      {"name", "", "container name"},
      {"hash", "", "container id"}},
     std::string(kLogsUsage)},
    {"NoFlags", "ps", {}, "Usage of ps:\n"},
    {"UnnamedSet", "", {{"name", "", "image name"}}, "Usage:\n  -name string\n    \timage name\n"},
    {"DefaultNeedingEscapes",
     "x",
     {{"sep", "a\"b\t", "separator"}},
     "Usage of x:\n  -sep string\n    \tseparator (default \"a\\\"b\\t\")\n"},
    {"MultiLineUsage",
     "x",
     {{"name", "", "first\nsecond"}},
     "Usage of x:\n  -name string\n    \tfirst\n    \tsecond\n"},
    {"BackQuotedValueName",
     "x",
     {{"path", "", "a `dir` to use"}},
     "Usage of x:\n  -path dir\n    \ta dir to use\n"},
    {"EmptyValueNameOfOneLetterStaysOnLine",
     "x",
     {{"v", "", "``verbose"}},
     "Usage of x:\n  -v\tverbose\n"},
};

TEST(FlagSetUsage, MatchesGoDefaultUsage) {
  for (const UsageCase& c : kUsageCases) {
    SCOPED_TRACE(c.label);
    FlagSet fs(c.set);
    // Flags are defined in the listed order, which for the first case is not name order.
    for (const FlagDef& f : c.flags)
      fs.String(f.name, f.default_value, f.usage);
    EXPECT_EQ(fs.Usage(), c.want);
  }
}

// Booleans and integers as Go's flag package takes them: a boolean never consumes the next word,
// an integer may use Go's base prefixes, and a bad value is refused with Go's message.
TEST(FlagSetTypes, BooleansAndIntegersParseAsInGo) {
  // A passing case names the expected it and tail. Their defaults match the flags' own defaults of
  // false and -1, and rest defaults to empty.
  const struct {
    std::vector<std::string> args;
    std::string error;  // empty: parses
    bool it = false;
    std::int64_t tail = -1;
    std::vector<std::string> rest{};
  } cases[] = {
      {{}, ""},
      {{"-it"}, "", true},
      {{"--it", "sh"}, "", true, -1, {"sh"}},
      {{"-it=false"}, "", false},
      {{"-it=T", "-it=0"}, "", false},
      {{"-it=yes"}, R"(invalid boolean value "yes" for -it: parse error)"},
      {{"-tail", "20"}, "", false, 20},
      {{"-tail=0x10"}, "", false, 16},
      {{"-tail", "010"}, "", false, 8},
      {{"-tail", "-0b11"}, "", false, -3},
      {{"-tail", "-9223372036854775808"}, "", false, INT64_MIN},
      {{"-tail", "9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -tail: parse error)"},
      {{"-tail", "1e3"}, R"(invalid value "1e3" for flag -tail: parse error)"},
      {{"-tail"}, "flag needs an argument: -tail"},
  };
  // Worked values: -it=T then -it=0 leaves false, because the last one wins. -tail 010 is octal 8
  // and -0b11 is binary -3. 9223372036854775808 is one past INT64_MAX and is refused, while its
  // negative is exactly INT64_MIN.
  for (const auto& c : cases) {
    // The table has no labels, so the arguments themselves label each case in failure output.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    StringStream diag;
    FlagSet fs("t");
    fs.SetOutput(diag);
    const bool& it = fs.Bool("it", false, "interactive");
    const std::int64_t& tail = fs.Int("tail", -1, "last `N` lines");
    const Status st = fs.Parse(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(it, c.it);
    EXPECT_EQ(tail, c.tail);
    EXPECT_EQ(fs.Args(), c.rest);
  }
  // In Usage, a boolean has no value name and int is the default value name. A false or zero
  // default is left out, while true and -1 are shown.
  FlagSet fs("t");
  fs.Bool("it", false, "interactive");
  fs.Bool("on", true, "on by default");
  fs.Int("n", 0, "count");
  fs.Int("tail", -1, "last `N` lines");
  EXPECT_EQ(fs.Usage(),
            "Usage of t:\n  -it\n    \tinteractive\n  -n int\n    \tcount\n"
            "  -on\n    \ton by default (default true)\n"
            "  -tail N\n    \tlast N lines (default -1)\n");
}

}  // namespace
}  // namespace vesk::flags

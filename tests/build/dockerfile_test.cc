// The Dockerfile reader: what each construct becomes, and the refusals with their lines.
#include "build/dockerfile.h"

#include <gtest/gtest.h>

#include <map>

#include "build/words.h"
#include "support/fuzz.h"

namespace vesk::build {
namespace {

// One expected Instruction: flags without their leading "--", args as raw text, exec set only when
// args is a JSON list, and the line where the instruction starts, counted from 1.
struct Shape {
  std::string name;
  std::vector<std::string> flags;
  std::string args;
  std::optional<std::vector<std::string>> exec;
  int line;
};

// Parsing must succeed and give the same number of instructions as `want`, which are then compared
// field by field.
void ExpectShapes(const std::string& text, const std::vector<Shape>& want) {
  auto file = ParseDockerfile(text);
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_EQ(file->instructions.size(), want.size()) << text;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const Instruction& got = file->instructions[i];
    SCOPED_TRACE(got.name + " " + got.args);
    EXPECT_EQ(got.name, want[i].name);
    EXPECT_EQ(got.flags, want[i].flags);
    EXPECT_EQ(got.args, want[i].args);
    EXPECT_EQ(got.exec, want[i].exec);
    EXPECT_EQ(got.line, want[i].line);
  }
}

// Names are upper-cased whatever their case in the file, flags keep their order as "name=value",
// the AS clause stays in args, and args are kept unexpanded.
TEST(DockerfileTest, InstructionsFlagsAndForms) {
  ExpectShapes(
      "ARG BASE=busybox\n"
      "from --platform=linux/amd64 ${BASE} AS builder\n"
      "RUN [\"sh\", \"-c\", \"echo hi\"]\n"
      "run echo $HOME\n"
      "COPY --from=builder --chown=1:2 --chmod=640 a b /dst/\n"
      "ADD [\"x y\", \"/z\"]\n"
      "CMD [\"a\" , \"b\"]\n"
      "ENTRYPOINT exec top -b\n"
      "SHELL [\"/bin/bash\", \"-c\"]\n"
      "HEALTHCHECK --interval=5s --retries=3 CMD wget -q -O- localhost\n"
      "HEALTHCHECK NONE\n"
      "CMD [not json\n"
      "VOLUME /data /logs\n"
      "EXPOSE 80/tcp 53/udp\n"
      "STOPSIGNAL SIGINT\n"
      "USER app:app\n"
      "WORKDIR /srv/app\n"
      "LABEL a=b \"c d\"=e\n"
      "MAINTAINER someone\n",
      {
          {"ARG", {}, "BASE=busybox", {}, 1},
          {"FROM", {"platform=linux/amd64"}, "${BASE} AS builder", {}, 2},
          {"RUN", {}, "[\"sh\", \"-c\", \"echo hi\"]", {{"sh", "-c", "echo hi"}}, 3},
          {"RUN", {}, "echo $HOME", {}, 4},
          {"COPY", {"from=builder", "chown=1:2", "chmod=640"}, "a b /dst/", {}, 5},
          {"ADD", {}, "[\"x y\", \"/z\"]", {{"x y", "/z"}}, 6},
          {"CMD", {}, "[\"a\" , \"b\"]", {{"a", "b"}}, 7},
          {"ENTRYPOINT", {}, "exec top -b", {}, 8},
          {"SHELL", {}, "[\"/bin/bash\", \"-c\"]", {{"/bin/bash", "-c"}}, 9},
          {"HEALTHCHECK", {"interval=5s", "retries=3"}, "CMD wget -q -O- localhost", {}, 10},
          {"HEALTHCHECK", {}, "NONE", {}, 11},
          // Not a JSON list: the shell form, as the common tools read it.
          {"CMD", {}, "[not json", {}, 12},
          {"VOLUME", {}, "/data /logs", {}, 13},
          {"EXPOSE", {}, "80/tcp 53/udp", {}, 14},
          {"STOPSIGNAL", {}, "SIGINT", {}, 15},
          {"USER", {}, "app:app", {}, 16},
          {"WORKDIR", {}, "/srv/app", {}, 17},
          {"LABEL", {}, "a=b \"c d\"=e", {}, 18},
          {"MAINTAINER", {}, "someone", {}, 19},
      });
}

TEST(DockerfileTest, ContinuationsCommentsAndDirectives) {
  // Comment and empty lines inside a continuation vanish; the line is where it starts.
  ExpectShapes(
      "# syntax=docker/dockerfile:1\n"
      "# escape=\\\n"
      "\n"
      "# a comment\n"
      "FROM busybox\n"
      "RUN echo a \\\n"
      "  # inside\n"
      "\n"
      "  && echo b \\   \n"
      "  && echo c\n"
      "   # indented comment\n"
      "ENV X=1\r\n"
      "CMD echo \\\n",
      {{"FROM", {}, "busybox", {}, 5},
       {"RUN", {}, "echo a   && echo b   && echo c", {}, 6},
       {"ENV", {}, "X=1", {}, 12},
       {"CMD", {}, "echo", {}, 13}});
  // The backtick escape, as Windows-style files use it: the backslash is plain text then.
  ExpectShapes(
      "# escape=`\n"
      "FROM busybox\n"
      "COPY a\\b `\n"
      "  /c\\\n",
      {{"FROM", {}, "busybox", {}, 2}, {"COPY", {}, "a\\b   /c\\", {}, 3}});
  // A directive below the first other line is a plain comment.
  ExpectShapes("FROM busybox\n# escape=`\nRUN a \\\n b\n",
               {{"FROM", {}, "busybox", {}, 1}, {"RUN", {}, "a  b", {}, 3}});
  auto file = ParseDockerfile("# escape=`\nFROM busybox\n");
  ASSERT_TRUE(file);
  // `escape` holds the character chosen by the directive.
  EXPECT_EQ(file->escape, '`');
}

TEST(DockerfileTest, RefusalsNameTheLine) {
  // A refusal of one instruction is prefixed by its line; faults of the whole file (no FROM, no
  // instructions) have no line.
  const std::map<std::string, std::string> cases = {
      {"FROM a\n\nONBUILD RUN x\n", "line 3: ONBUILD is not supported"},
      {"FROM a\nFOOBAR x\n", "line 2: unknown instruction \"FOOBAR\""},
      {"FROM a\nRUN --mount=type=cache,target=/x make\n", "line 2: RUN --mount is not supported"},
      {"FROM a\nRUN --network=none make\n", "line 2: RUN --network is not supported"},
      {"FROM a\nCOPY --bogus=1 a b\n", "line 2: unknown flag COPY --bogus"},
      {"FROM a\nRUN <<EOF\necho\nEOF\n", "line 2: RUN with a heredoc is not supported"},
      {"FROM a\nCOPY <<-'X' /f\n", "line 2: COPY with a heredoc is not supported"},
      {"FROM a b\n", "line 1: FROM takes an image and an optional \"AS name\""},
      {"FROM a AS\n", "line 1: FROM takes an image and an optional \"AS name\""},
      {"FROM a\nCOPY onlyone\n", "line 2: COPY needs at least one source and a destination"},
      {"FROM a\nADD [\"x\"]\n", "line 2: ADD needs at least one source and a destination"},
      {"FROM a\nSHELL /bin/sh -c\n",
       "line 2: SHELL needs a JSON list such as [\"/bin/sh\", \"-c\"]"},
      {"FROM a\nHEALTHCHECK CMD\n", "line 2: HEALTHCHECK needs NONE or CMD and a command"},
      {"FROM a\nHEALTHCHECK NONE x\n", "line 2: HEALTHCHECK NONE takes no arguments"},
      {"FROM a\nUSER a b\n", "line 2: USER takes exactly one argument"},
      {"FROM a\nRUN\n", "line 2: RUN needs a command"},
      {"FROM a\nENV\n", "line 2: ENV needs an argument"},
      {"# escape=x\nFROM a\n", "line 1: invalid escape character \"x\" (\\ or ` only)"},
      {"# escape=`\n# escape=\\\nFROM a\n", "line 2: the directive escape is given twice"},
      {"ENV A=1\nFROM a\n", "line 1: ENV before the first FROM (only ARG may come before it)"},
      {"ARG A=1\n", "the Dockerfile has no FROM"},
      {"# only a comment\n\n", "the Dockerfile has no instructions"},
      {"", "the Dockerfile has no instructions"},
  };
  for (const auto& [text, message] : cases) {
    auto file = ParseDockerfile(text);
    ASSERT_FALSE(file) << text;
    EXPECT_EQ(file.error().message(), message) << text;
  }
}

TEST(DockerfileTest, FlagValues) {
  // --link is given without a value.
  auto file = ParseDockerfile("FROM a\nCOPY --from=build --link x /y\n");
  ASSERT_TRUE(file);
  const Instruction& copy = file->instructions[1];
  // Flag returns a flag's value, an empty string for a flag given without one, and nullopt for a
  // flag not given.
  EXPECT_EQ(Flag(copy, "from"), "build");
  EXPECT_EQ(Flag(copy, "link"), "");
  EXPECT_EQ(Flag(copy, "chown"), std::nullopt);
}

// An absent name gives nullopt, unlike a name set to an empty value; the ":-" and "-" cases rely
// on that difference.
Lookup Vars(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    const auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(WordsTest, ExpansionForms) {
  const Lookup vars = Vars({{"A", "alpha"}, {"E", ""}, {"S", "x y"}, {"P", "/usr/bin"}});
  // Shell rules: $Ab reads the variable Ab, so unset gives ""; the colon forms treat an empty
  // value like an unset one; single quotes keep $ literal; a $ before no name stays as it is, and
  // so does a trailing escape.
  const std::map<std::string, std::string> cases = {
      {"$A", "alpha"},
      {"${A}b", "alphab"},
      {"$Ab", ""},
      {"$UNSET", ""},
      {"${UNSET:-dflt}", "dflt"},
      {"${E:-dflt}", "dflt"},
      {"${E-dflt}", ""},
      {"${UNSET-dflt}", "dflt"},
      {"${A:+set}", "set"},
      {"${E:+set}", ""},
      {"${E+set}", "set"},
      {"${UNSET:-${A}2}", "alpha2"},
      {"${P}:/bin", "/usr/bin:/bin"},
      {"'$A'", "$A"},
      {"\"$A $S\"", "alpha x y"},
      {"\\$A", "$A"},
      {"a\\ b", "a b"},
      {"\"q\\\"q\"", "q\"q"},
      {"\"a\\b\"", "a\\b"},
      {"$", "$"},
      {"$1", "$1"},
      {"cost$", "cost$"},
      {"x\\", "x\\"},
  };
  for (const auto& [text, want] : cases) {
    auto got = ExpandWord(text, vars, '\\');
    ASSERT_TRUE(got) << text << ": " << got.error().message();
    EXPECT_EQ(*got, want) << text;
  }
  // The backtick escape leaves backslashes alone.
  EXPECT_EQ(ExpandWord("C:\\dir\\$A", vars, '`').value(), "C:\\dir\\alpha");
  EXPECT_EQ(ExpandWord("`$A", vars, '`').value(), "$A");
}

// Each malformed word is refused with this message; ":?" and "?" fail with their word, or "is not
// set" when none is given.
TEST(WordsTest, ExpansionErrors) {
  const Lookup vars = Vars({{"E", ""}});
  const std::map<std::string, std::string> cases = {
      {"'open", "unterminated single quote"},
      {"\"open", "unterminated double quote"},
      {"${A", "missing } in ${A"},
      {"${A:-x", "missing } in ${A:-x"},
      {"${}", "bad substitution in ${}"},
      {"${A/x/y}", "unsupported modifier / in ${A/x/y}"},
      {"${E:?must be set}", "E: must be set"},
      {"${UNSET?}", "UNSET: is not set"},
  };
  for (const auto& [text, message] : cases) {
    auto got = ExpandWord(text, vars, '\\');
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message(), message) << text;
  }
}

TEST(WordsTest, SplittingAndPairs) {
  const Lookup vars = Vars({{"S", "x  y"}, {"V", "1"}});
  // An unquoted expansion splits on whitespace into words, a quoted one stays one word with its
  // spaces, and an escaped space joins two words.
  EXPECT_EQ(ExpandWords("a $S \"$S\" 'b c'  d\\ e", vars, '\\').value(),
            (std::vector<std::string>{"a", "x", "y", "x  y", "b c", "d e"}));
  // An empty quoted word is kept as an empty argument.
  EXPECT_EQ(ExpandWords("\"\" x", vars, '\\').value(), (std::vector<std::string>{"", "x"}));

  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Quoted values and escaped spaces stay inside one value, and "D=" gives an empty one.
  EXPECT_EQ(KeyValues("A=$V B=\"two words\" C=a\\ b D=", vars, '\\', true).value(),
            (Pairs{{"A", "1"}, {"B", "two words"}, {"C", "a b"}, {"D", ""}}));
  // With the last argument true, text whose first word has no "=" is one key, with the rest
  // expanded as its value, inner spaces kept and trailing ones dropped.
  EXPECT_EQ(KeyValues("NAME  the rest   of $V ", vars, '\\', true).value(),
            (Pairs{{"NAME", "the rest   of 1"}}));
  EXPECT_EQ(KeyValues("\"com.example.x y\"=v", vars, '\\', false).value(),
            (Pairs{{"com.example.x y", "v"}}));
  // Once a pair has "=", every later word needs one too.
  auto bad = KeyValues("A=1 B", vars, '\\', true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "B is not of the form KEY=VALUE");
  // With the last argument false only KEY=VALUE words are taken, though a key may be quoted.
  EXPECT_FALSE(KeyValues("NAME value", vars, '\\', false));
}

TEST(DockerfileFuzz, AnyTextGivesInstructionsOrAnError) {
  const std::vector<std::string> samples = {
      "# escape=`\nFROM a AS b\nRUN x `\n y\nCOPY --from=b [\"a\", \"b\"]\n",
      "ARG X=${Y:-z}\nFROM $X\nENV A=\"1 2\" B='3'\nHEALTHCHECK --interval=1s CMD true\n",
  };
  const std::vector<std::string_view> tokens = {"\\\n", "`",  "#", "[", "\"", "${", "}",
                                                "--",   "<<", "=", "'", "\n", "$"};
  // Inputs are the samples mutated with the tokens that matter to the reader; the check returns ""
  // when the input passes and a description of the fault otherwise.
  testing::Fuzz(
      0x646f636b657266, [&](testing::FuzzGen& gen) { return gen.Mutated(samples, tokens); },
      [](const std::string& input) -> std::string {
        auto file = ParseDockerfile(input);
        // A refusal is fine as long as it carries a message.
        if (!file) return file.error().message().empty() ? "an error without a message" : "";
        for (const auto& ins : file->instructions) {
          if (ins.name.empty() || ins.line < 1) return "an instruction without name or line";
          (void)ExpandWords(
              ins.args, [](std::string_view) { return std::nullopt; }, file->escape);
        }
        return "";
      });
}

}  // namespace
}  // namespace vesk::build

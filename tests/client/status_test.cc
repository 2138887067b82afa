/*
 * Tests how the client handles a daemon's reply. splitLines cuts text into lines. splitStatus
 * splits a whole reply into the output to show and the message of its error line. StatusSplitter
 * does the same work piece by piece, through Feed calls followed by one Finish. The kReplies table
 * drives both the whole-reply test and the chunked test, so every chunking must give exactly what
 * splitStatus gives. A line is an error line only when it starts exactly with "VESK 1 "; the last
 * such line gives the error, no error line is ever shown, and a leading empty line is held back
 * until more output follows.
 */
#include "client/status.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace vesk::client {
namespace {

// A final newline ends the last line without adding an empty one. One carriage return right before
// a newline, or at the very end of the text, is dropped; any other carriage return stays, so
// "a\r\r\n" gives "a\r".
TEST(splitLines, CutsAtNewlinesAndDropsOneCarriageReturn) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r\r\n", {"a\r"}},
      {"a\rb\n", {"a\rb"}},
      {"\r", {""}},
      {"tail\r", {"tail"}},
  };
  for (const auto& [text, lines] : cases) {
    EXPECT_EQ(splitLines(text), lines) << ::testing::PrintToString(text);
  }
}

// One expectation row: the reply, the error message (nullopt when no line is an error line), and
// the text to show, in which every line ends in "\n" and CRLF becomes LF.
struct Reply {
  std::string text;
  std::optional<std::string> error;
  std::string show;
};

// Rows trace the edge rules. "\nlast" shows the held empty line because "last" follows it. "\nVESK
// 1 failed\n" drops it because only an error line follows. "VESK 1 \n" gives an empty but present
// error.
const Reply kReplies[] = {
    {"", std::nullopt, ""},
    {"\n", std::nullopt, ""},
    {"\r\n", std::nullopt, ""},
    {"\n\n", std::nullopt, "\n\n"},
    {"\nlast", std::nullopt, "\nlast\n"},
    {"NAME  STATUS\nweb   up\n", std::nullopt, "NAME  STATUS\nweb   up\n"},
    {"pulling alpine\nVESK 1 no such image\n", "no such image", "pulling alpine\n"},
    {"VESK 1 no such container\n", "no such container", ""},
    {"VESK 1 first\nmiddle\nVESK 1 second\n", "second", "middle\n"},
    {"VESK 1 unterminated", "unterminated", ""},
    {"VESK 1 \n", "", ""},
    {"VESK 1 crlf\r\n", "crlf", ""},
    {"\nVESK 1 failed\n", "failed", ""},
    {"\nVESK 1 failed\n\n", "failed", "\n\n"},
    {"VESK 1x\n VESK 1 y\nVESK 2 z\n", std::nullopt, "VESK 1x\n VESK 1 y\nVESK 2 z\n"},
    {"one\r\ntwo\r\n", std::nullopt, "one\ntwo\n"},
    {"done", std::nullopt, "done\n"},
    {"step 1\nstep 2", std::nullopt, "step 1\nstep 2\n"},
    {"a\r\r\nb", std::nullopt, "a\r\nb\n"},
};

TEST(splitStatus, SeparatesOutputFromTheErrorLine) {
  for (const Reply& r : kReplies) {
    SCOPED_TRACE(::testing::PrintToString(r.text));
    const Split split = splitStatus(r.text);
    EXPECT_EQ(split.error, r.error);
    EXPECT_EQ(split.show, r.show);
  }
}

// Feeds the reply cut at the given offsets, as reads from the socket may cut it.
Split FeedInPieces(const std::string& reply, std::vector<std::size_t> cuts) {
  StatusSplitter splitter;
  std::string show;
  std::size_t from = 0;
  // Adding the end offset makes the last piece run to the end of the reply. The cuts must be
  // ascending and no larger than reply.size() for the pieces to cover the reply in order; equal
  // cuts feed empty pieces.
  cuts.push_back(reply.size());
  for (const std::size_t cut : cuts) {
    show += splitter.Feed(std::string_view(reply).substr(from, cut - from));
    from = cut;
  }
  // Finish's rest, such as an unterminated last line, comes after all fed output, so show + rest
  // can be compared directly with splitStatus's show.
  StatusSplitter::End end = splitter.Finish();
  return {end.error, show + end.rest};
}

TEST(StatusSplitter, AnyChunkingGivesTheWholeReplyResult) {
  // The fixed seed makes the random chunkings the same on every run, so a failure repeats.
  std::mt19937 rng(20240611);
  for (const Reply& r : kReplies) {
    SCOPED_TRACE(::testing::PrintToString(r.text));
    // The first entry has no cut and feeds the whole reply at once. For "a\n" the list becomes {},
    // {0}, {1}, {2}, {0,1,2}, then the 50 random sets.
    std::vector<std::vector<std::size_t>> chunkings = {{}};
    std::vector<std::size_t> every_byte;
    for (std::size_t i = 0; i <= r.text.size(); ++i) {
      every_byte.push_back(i);
      chunkings.push_back({i});  // every two-way split, empty pieces included
    }
    chunkings.push_back(every_byte);
    for (int n = 0; n < 50; ++n) {
      std::vector<std::size_t> cuts;
      std::uniform_int_distribution<std::size_t> pos(0, r.text.size());
      for (int k = 0; k < 4; ++k)
        cuts.push_back(pos(rng));
      // FeedInPieces needs ascending cuts; repeated positions are allowed.
      std::sort(cuts.begin(), cuts.end());
      chunkings.push_back(cuts);
    }
    for (const auto& cuts : chunkings) {
      const Split split = FeedInPieces(r.text, cuts);
      EXPECT_EQ(split.error, r.error) << ::testing::PrintToString(cuts);
      EXPECT_EQ(split.show, r.show) << ::testing::PrintToString(cuts);
    }
  }
}

// Checks when output appears, not only what appears. A line comes out once its newline arrives,
// and the held leading empty line comes out only together with the next shown output. Finish adds
// a newline to an unterminated line.
TEST(StatusSplitter, ShowsEachLineAsSoonAsItIsCertain) {
  struct Step {
    std::string chunk;
    std::string shown;  // what Feed returns for it
  };
  const struct {
    const char* label;
    std::vector<Step> steps;
    std::string rest;  // what Finish still has
  } cases[] = {
      {"WholeLinesAtOnce", {{"a\n", "a\n"}, {"b\r\n", "b\n"}}, ""},
      {"PartialLineWaitsForItsEnd",
       {{"pull", ""}, {"ing\nlay", "pulling\n"}, {"er", ""}},
       "layer\n"},
      {"ErrorLineNeverShown", {{"VESK 1 bad\n", ""}, {"after\n", "after\n"}}, ""},
      {"FirstEmptyLineHeldUntilMoreOutput", {{"\n", ""}, {"VESK 1 e\n", ""}, {"x\n", "\nx\n"}}, ""},
      {"FirstEmptyLineHeldUntilUnterminatedLine", {{"\n", ""}, {"x", ""}}, "\nx\n"},
      {"LoneEmptyLineDropped", {{"\n", ""}}, ""},
      {"LaterEmptyLinesNotHeld", {{"a\n", "a\n"}, {"\n", "\n"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    StatusSplitter splitter;
    for (const Step& step : c.steps) {
      EXPECT_EQ(splitter.Feed(step.chunk), step.shown) << ::testing::PrintToString(step.chunk);
    }
    EXPECT_EQ(splitter.Finish().rest, c.rest);
  }
}

}  // namespace
}  // namespace vesk::client

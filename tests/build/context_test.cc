// The client's side of a context: which paths .dockerignore leaves out, and the tar stream that
// carries the rest (read back by tar itself).
#include "build/context.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "build/ignore.h"
#include "support/temp_dir.h"
#include "util/files.h"
#include "util/process.h"

namespace vesk::build {
namespace {

// Comments and blank lines are dropped, surrounding spaces and \r are trimmed, a leading "/" or
// "./" and a trailing "/" don't change what a pattern matches, and a later "!" line takes paths
// back in.
TEST(IgnoreTest, PatternsExceptionsAndParents) {
  const IgnoreRules rules = IgnoreRules::Parse(
      "# a comment\n"
      "\n"
      "*.log\n"
      "!keep.log\n"
      "/build\n"
      "docs/**/draft?.md\n"
      "node_modules\n"
      "  secret[0-9].txt  \r\n"
      "./tmp/\n");
  // Each path maps to whether Excluded must report it as left out.
  const std::map<std::string, bool> cases = {
      {"app.log", true},
      {"keep.log", false},
      {"sub/app.log", false},  // "*" stays within one directory
      {"build", true},
      {"build/out/x.o", true},  // below a left-out directory
      {"src/build", false},
      {"docs/draft1.md", true},
      {"docs/a/b/draft2.md", true},
      {"docs/draft10.md", false},
      {"node_modules/pkg/index.js", true},
      {"secret1.txt", true},
      {"secretX.txt", false},
      {"tmp/cache", true},
      {"main.c", false},
  };
  for (const auto& [path, excluded] : cases) {
    EXPECT_EQ(rules.Excluded(path), excluded) << path;
  }
  // The "!keep.log" line is what makes HasExceptions true.
  EXPECT_TRUE(rules.HasExceptions());
  // Patterns such as "/", "." and an unclosed "[" don't exclude an unrelated path, and Parse
  // accepts them.
  EXPECT_FALSE(IgnoreRules::Parse("*.o\n/\n.\n[\n").Excluded("main.c"));
}

// The context holds a name longer than a plain tar header's 100-byte name field, an executable, an
// ignored .log, a large file, a symlink and a fifo, and the stream is checked by unpacking it with
// tar.
TEST(ContextTest, TarStreamHoldsWhatIsNotIgnored) {
  testing::TempDir dir;
  const std::string ctx = dir.path() + "/ctx";
  const std::string long_name = std::string(120, 'n') + ".txt";
  ASSERT_TRUE(files::MkdirAll(ctx + "/sub/deeper"));
  ASSERT_TRUE(files::Write(ctx + "/sub/deeper/" + long_name, "long\n"));
  ASSERT_TRUE(files::Write(ctx + "/run.sh", "#!/bin/sh\n", 0755));
  ASSERT_TRUE(files::Write(ctx + "/skip.log", "no\n"));
  ASSERT_TRUE(files::Write(ctx + "/big.bin", std::string(300000, 'x')));
  ASSERT_EQ(symlink(("sub/deeper/" + long_name).c_str(), (ctx + "/link").c_str()), 0);
  ASSERT_EQ(mkfifo((ctx + "/fifo").c_str(), 0600), 0);
  ASSERT_TRUE(files::Write(ctx + "/.dockerignore", "*.log\n"));

  std::string tar;
  ASSERT_TRUE(WriteContext(ctx, [&](std::string_view chunk) -> Status {
    tar.append(chunk);
    return {};
  }));
  ASSERT_TRUE(files::Write(dir.path() + "/ctx.tar", tar));
  const std::string out = dir.path() + "/out";
  ASSERT_TRUE(files::MkdirAll(out));
  auto unpacked = process::CombinedOutput({"tar", "-xf", dir.path() + "/ctx.tar", "-C", out});
  ASSERT_TRUE(unpacked) << unpacked.error().message();
  auto listing = process::CombinedOutput(
      {"sh", "-c", "cd " + out + " && find . | sort && stat -c '%n %a' run.sh"});
  ASSERT_TRUE(listing);
  // The fifo and skip.log are absent, the .dockerignore itself is included, and run.sh keeps mode
  // 755.
  EXPECT_EQ(*listing,
            ".\n./.dockerignore\n./big.bin\n./link\n./run.sh\n./sub\n./sub/deeper\n"
            "./sub/deeper/" +
                long_name + "\nrun.sh 755\n");
  // The link comes back as a link that resolves to the long-named file.
  EXPECT_EQ(files::Read(out + "/link").value_or(""), "long\n");
  // A file far larger than a tar block comes back whole.
  EXPECT_EQ(files::Read(out + "/big.bin").value_or("").size(), 300000u);

  // A sink that fails stops the stream with its error.
  auto failed = WriteContext(ctx, [](std::string_view) -> Status { return Fail(Error("full")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "full");
}

}  // namespace
}  // namespace vesk::build
